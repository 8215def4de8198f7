// The real server started with a SERVER_LOOPS value in a fresh working
// directory, and what a test of several loops reads about it: the processes
// it started, the listening sockets of its port, the log its loops share
// with the clients each loop accepted, and the access log.
#ifndef TESTS_SERVER_LOOPS_SUPPORT_H
#define TESTS_SERVER_LOOPS_SUPPORT_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/server/notify_socket.h"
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

// Asks the kernel's socket table over NETLINK_SOCK_DIAG and calls `each`
// for every IPv4 TCP socket of its answer: a lookup by both addresses
// (`dump` false), or every socket in the states and on the local port that
// `req` names. Not /proc/net/tcp: a reader takes that a page at a time and
// the kernel resumes it by position, so while other programs' connections
// come and go one socket shows up twice or not at all. A lookup finds the socket by its hash, and
// a dump narrowed to one port fits the kernel's first reply, so it is read
// in one pass. False, with a failure, when the kernel could not be asked.
template <typename Each>
bool ask_socket_table(inet_diag_req_v2 req, bool dump, Each each) {
    req.sdiag_family = AF_INET;
    req.sdiag_protocol = IPPROTO_TCP;
    req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
    request.body = req;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        ADD_FAILURE() << "no NETLINK_SOCK_DIAG socket: " << std::strerror(errno);
        return false;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
        ADD_FAILURE() << "the socket table was not asked: " << std::strerror(errno);
        ::close(fd);
        return false;
    }
    // A lookup is answered by one message, the socket or an error; a dump
    // ends with NLMSG_DONE.
    bool ok = true;
    bool done = false;
    alignas(nlmsghdr) char reply[32768];
    while (!done) {
        const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ADD_FAILURE() << "the socket table did not answer: " << std::strerror(errno);
            ok = false;
            break;
        }
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(reply); !done && NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
            } else if (h->nlmsg_type == NLMSG_ERROR) {
                // A lookup that finds no socket says ENOENT: an answer, not a
                // failure to ask.
                const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                if (dump || err != ENOENT) {
                    ADD_FAILURE() << "the socket table refused: " << std::strerror(err);
                    ok = false;
                }
                done = true;
            } else if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
            }
        }
        if (!dump) done = true;
    }
    ::close(fd);
    return ok;
}

// Listening TCP sockets on `port` (any IPv4 address), of any program.
inline size_t listeners_on(int port) {
    inet_diag_req_v2 req{};
    req.idiag_states = 1u << TCP_LISTEN;
    req.id.idiag_sport = htons(static_cast<uint16_t>(port));
    size_t count = 0;
    ask_socket_table(req, true, [&](const inet_diag_msg& m) {
        count += m.idiag_state == TCP_LISTEN && m.id.idiag_sport == req.id.idiag_sport;
    });
    return count;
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

// Every file of the dated series in `dir`/log, oldest name first, as one
// text.
inline std::string dated_log(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/log", ec)) {
        if (e.is_regular_file() && e.path().filename() != "access.log") {
            names.push_back(e.path().string());
        }
    }
    std::sort(names.begin(), names.end());
    std::string all;
    for (const auto& n : names) all += support::read_file(n);
    return all;
}

// What the stop lines of a log say each loop accepted, by loop number:
// empty before the stop, and for one loop.
inline std::map<int, long> accepted_by_loop(const std::string& log) {
    std::map<int, long> accepted;
    for (const std::string& line : support::split_lines(log)) {
        const size_t at = line.find("Loop ");
        int loop = -1;
        long clients = -1;
        if (at != std::string::npos &&
            std::sscanf(line.c_str() + at, "Loop %d accepted %ld clients", &loop, &clients) == 2) {
            accepted[loop] = clients;
        }
    }
    return accepted;
}

class LoopsServer {
  public:
    LoopsServer() = default;
    LoopsServer(const LoopsServer&) = delete;
    LoopsServer& operator=(const LoopsServer&) = delete;
    // Whatever the test found, the server's threads raced on nothing and
    // broke no rule a sanitizer watches.
    ~LoopsServer() {
        const std::string err = Err();
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    }

    // Starts the server with SERVER_LOOPS set to `loops` (unset for
    // nullptr), and the descriptors `pass_fds` from 3 on, and waits until it
    // reports readiness and `listeners` sockets listen on its port; a port
    // someone took in between is replaced by another. Listening is not
    // enough: the sockets are bound before any loop watches them, and
    // READY=1 comes once all of them do.
    void Start(const char* loops, size_t listeners, const std::vector<int>& pass_fds = {}) {
        static int started = 0;
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = support::free_port();
            // Unique to this process and start, so that parallel runs and a
            // second server of the same test do not meet.
            NotifySocket manager("@webserver-loops-server-" + std::to_string(getpid()) + "-" +
                                 std::to_string(++started));
            if (!manager.bound()) break;
            if (loops != nullptr) setenv("SERVER_LOOPS", loops, 1);
            proc_ = std::make_unique<support::ChildProcess>(
                std::vector<std::string>{SERVER_BIN, std::to_string(port_)}, dir_.path(),
                dir_ / "out.txt", dir_ / "err.txt", pass_fds);
            unsetenv("SERVER_LOOPS");
            bool ready = false;
            const bool up = support::wait_until(
                [&] {
                    ready = ready || manager.Receive(0ms) == "READY=1";
                    return !proc_->running() || (ready && listeners_on(port_) == listeners);
                },
                20s);
            if (up && proc_->running()) return;
            if (Err().find("cannot bind") == std::string::npos) break;
        }
        FAIL() << "server did not start; stderr: " << Err();
    }

    int port() const { return port_; }
    const support::TempDir& dir() const { return dir_; }
    support::ChildProcess& proc() { return *proc_; }
    std::string Err() const { return support::read_file(dir_ / "err.txt"); }

    std::string Log() const { return dated_log(dir_.path()); }
    // The site build's access log, which every loop appends to.
    std::string AccessLog() const { return support::read_file(dir_ / "log/access.log"); }

    std::map<int, long> AcceptedByLoop() const { return accepted_by_loop(Log()); }

  private:
    support::TempDir dir_;
    int port_ = -1;
    std::unique_ptr<support::ChildProcess> proc_;
};

}  // namespace loops_test

#endif  // TESTS_SERVER_LOOPS_SUPPORT_H
