// The real server started with a SERVER_LOOPS value in a fresh working
// directory, and what a test of several loops reads about it: the processes
// it started, the listening sockets of its port and the connections each
// holds, each loop's log and the access log they share.
#ifndef TESTS_SERVER_LOOPS_SUPPORT_H
#define TESTS_SERVER_LOOPS_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace loops_test {

using namespace std::chrono_literals;

// The processes whose parent is `parent`, from /proc.
inline std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = support::read_file(e.path().string() + "/stat");
        // The command may hold spaces and parentheses; the fields after its
        // last ')' are plain: state, then the parent's pid.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != "Z") children.push_back(std::stoi(name));
    }
    std::sort(children.begin(), children.end());
    return children;
}

// Listening TCP sockets on `port` (any address), from /proc/net/tcp.
inline size_t listeners_on(int port) {
    char local[32];
    std::snprintf(local, sizeof local, ":%04X ", port);
    size_t count = 0;
    for (const auto& line : support::split_lines(support::read_file("/proc/net/tcp"))) {
        // "sl local_address rem_address st ...": st 0A is LISTEN.
        std::istringstream fields(line);
        std::string sl, local_address, remote, st;
        fields >> sl >> local_address >> remote >> st;
        if (st == "0A" && (local_address + " ").find(local) != std::string::npos) ++count;
    }
    return count;
}

// The established connections of `port` whose server end the process `pid`
// holds, from /proc/net/tcp and the process's descriptors.
inline size_t connections_held_by(pid_t pid, int port) {
    std::vector<std::string> links;
    for (const auto& line : support::split_lines(support::read_file("/proc/net/tcp"))) {
        unsigned local_port = 0, state = 0;
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), " %*d: %*x:%x %*x:%*x %x %*x:%*x %*x:%*x %*x %*u %*u %lu",
                        &local_port, &state, &inode) != 3) {
            continue;
        }
        if (static_cast<int>(local_port) == port && state == 0x01) {
            links.push_back("socket:[" + std::to_string(inode) + "]");
        }
    }
    size_t held = 0;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code rc;
        const std::string target = std::filesystem::read_symlink(e.path(), rc).string();
        held += std::count(links.begin(), links.end(), target);
    }
    return held;
}

// One GET of `target` on a fresh connection, answered with a status line.
inline bool answered(int port, const std::string& target) {
    const int fd = support::connect_loopback(port);
    if (fd < 0) return false;
    const bool sent = support::send_all(
        fd, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    const std::string reply = sent ? support::recv_for(fd, 5s) : "";
    ::close(fd);
    return reply.rfind("HTTP/1.1 ", 0) == 0;
}

class LoopsServer {
  public:
    // Starts the server with SERVER_LOOPS set to `loops` (unset for
    // nullptr) and waits until `listeners` sockets listen on its port; a
    // port someone took in between is replaced by another.
    void Start(const char* loops, size_t listeners) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = support::free_port();
            if (loops != nullptr) setenv("SERVER_LOOPS", loops, 1);
            proc_ = std::make_unique<support::ChildProcess>(
                std::vector<std::string>{SERVER_BIN, std::to_string(port_)}, dir_.path(),
                dir_ / "out.txt", dir_ / "err.txt");
            unsetenv("SERVER_LOOPS");
            const bool up = support::wait_until(
                [&] { return !proc_->running() || listeners_on(port_) == listeners; }, 20s);
            if (up && proc_->running()) return;
            if (Err().find("cannot bind") == std::string::npos) break;
        }
        FAIL() << "server did not start; stderr: " << Err();
    }

    int port() const { return port_; }
    const support::TempDir& dir() const { return dir_; }
    support::ChildProcess& proc() { return *proc_; }
    std::string Err() const { return support::read_file(dir_ / "err.txt"); }

    // Every file of the dated series in one loop's folder below ./log (""
    // for ./log itself), oldest name first, as one text.
    std::string LogOf(const std::string& folder) const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir_ / ("log/" + folder), ec)) {
            if (e.is_regular_file() && e.path().filename() != "access.log") {
                names.push_back(e.path().string());
            }
        }
        std::sort(names.begin(), names.end());
        std::string all;
        for (const auto& n : names) all += support::read_file(n);
        return all;
    }

    // The site build's access log, which every loop appends to.
    std::string AccessLog() const { return support::read_file(dir_ / "log/access.log"); }

  private:
    support::TempDir dir_;
    int port_ = -1;
    std::unique_ptr<support::ChildProcess> proc_;
};

}  // namespace loops_test

#endif  // TESTS_SERVER_LOOPS_SUPPORT_H
