// The real server program, started on a free loopback port in a fresh
// temporary working directory, for end-to-end tests.
#ifndef TESTS_SERVER_SERVER_PROCESS_H
#define TESTS_SERVER_SERVER_PROCESS_H

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "check/build_profile.h"
#include "tests/support/support.h"

// What the tests that run on both builds see differently, in one place. The
// default build logs each client's coming and going at the default level and
// closes after an answer unless asked to keep alive; the site build logs one
// access line per answer instead and keeps HTTP/1.1 connections open unless
// asked to close.
namespace build {
inline constexpr bool kLogsClients = !SITE_PROFILE;
inline constexpr const char* kClientIn = "] in!";
inline constexpr const char* kClientQuit = " quit, UserCount:";
inline constexpr const char* kAllClientsGone = "quit, UserCount:0";
// The header a request carries to be its connection's last one.
inline constexpr const char* kLastRequestHeader = SITE_PROFILE ? "Connection: close\r\n" : "";
// The access line's part that names an HTTP/1.1 GET of `target` answered
// `status`.
inline std::string AnswerLine(const std::string& target, int status) {
    return "\"GET " + target + " HTTP/1.1\" " + std::to_string(status) + " ";
}
// The file's name beside the dated series.
inline constexpr const char* kAccessLog = "access.log";
// The wall-clock time a line of the log a client leaves (the dated log's
// in the default build, the access log's in the site build) was written.
inline bool StampOf(const std::string& line, std::tm* stamp) {
    if constexpr (SITE_PROFILE) {
        const size_t open = line.find('[');
        return open != std::string::npos &&
               strptime(line.c_str() + open, "[%d/%b/%Y:%H:%M:%S", stamp) != nullptr;
    }
    return strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", stamp) != nullptr;
}
}  // namespace build

class ServerProcess {
  public:
    // Starts the server and waits until it accepts connections; a port that
    // someone took in between is replaced by another.
    //
    // A descriptor limit other than 0 is set, soft and hard, before the
    // server runs, so it cannot raise it.
    void Start(int fd_limit = 0) {
        fd_limit_ = fd_limit;
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = support::free_port();
            Launch({std::to_string(port_)});
            const bool up = support::wait_listening(*proc_, port_);
            // The probe connection is logged too; let it finish so tests
            // that read the log see only their own clients after this.
            if (up && WaitForClientsGone()) return;
            // The site build binds before its log exists and says so on
            // standard error only.
            if (Log().find("Bind Port:") == std::string::npos &&
                Err().find("cannot bind") == std::string::npos) {
                break;
            }
        }
        FAIL() << "server did not start; stderr: " << Err() << "\nlog: " << Log();
    }

    // Starts the server with arguments of the caller's (and a descriptor
    // limit, as Start has it) and waits for it to end.
    std::optional<int> RunToExit(const std::vector<std::string>& args, int fd_limit = 0) {
        fd_limit_ = fd_limit;
        Launch(args);
        return proc_->wait_exit(std::chrono::seconds(20));
    }

    // SIGTERM, then the wait status (nullopt if it did not end in time).
    std::optional<int> Stop() {
        proc_->signal(SIGTERM);
        return proc_->wait_exit(std::chrono::seconds(20));
    }

    // Which program to start (the server unless told otherwise) and whether
    // its standard output is kept: a load run would fill a disk with trace.
    void UseProgram(const std::string& path) { program_ = path; }
    // NAME=VALUE settings added to the server's environment.
    void UseEnvironment(const std::vector<std::string>& assignments) { env_ = assignments; }
    void DiscardOutput() { out_path_ = "/dev/null"; }

    int port() const { return port_; }
    const support::TempDir& dir() const { return dir_; }
    support::ChildProcess& proc() { return *proc_; }
    std::string Out() const { return support::read_file(dir_ / "out.txt"); }
    std::string Err() const { return support::read_file(dir_ / "err.txt"); }

    // Every file of the dated series, oldest name first, as one text.
    std::string Log() const {
        std::string all;
        for (const std::string& name : LogFileNames())
            all += support::read_file(dir_ / ("log/" + name));
        return all;
    }
    // The site build's access log.
    std::string AccessLog() const {
        return support::read_file(dir_ / (std::string("log/") + build::kAccessLog));
    }
    // Where a client leaves its lines: the dated series in the default
    // build, the access log in the site build.
    std::string ServedLog() const { return SITE_PROFILE ? AccessLog() : Log(); }

    // The files of the dated series (the access log apart), oldest first.
    std::vector<std::string> LogFileNames() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir_ / "log", ec)) {
            if (e.path().filename() == build::kAccessLog) continue;
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The messages of the log, without their timestamp and level title.
    std::vector<std::string> LogMessages() const {
        std::vector<std::string> messages;
        for (const auto& line : support::split_lines(Log())) {
            messages.push_back(line.size() > 36 ? line.substr(36) : line);
        }
        return messages;
    }

    // Waits for `text` in the log, looking only past its first `from` bytes.
    bool WaitForLog(const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(10),
                    size_t from = 0) const {
        return support::wait_until([&] { return Log().find(text, from) != std::string::npos; },
                                   limit);
    }
    // The same in ServedLog().
    bool WaitForServed(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       size_t from = 0) const {
        return support::wait_until(
            [&] { return ServedLog().find(text, from) != std::string::npos; }, limit);
    }

    // Waits until the server holds no client connection, seen from the socket
    // side; the default build also says so in its log.
    bool WaitForClientsGone(std::chrono::milliseconds limit = std::chrono::seconds(10),
                            size_t from = 0) const {
        if (!support::wait_until([&] { return OpenConnections() == 0; }, limit)) return false;
        return !build::kLogsClients || WaitForLog(build::kAllClientsGone, limit, from);
    }

    // The server's descriptor for the connection whose client end is
    // `client_fd`, or -1 while the server has not accepted it (or closed it).
    int ServerSideFd(int client_fd) const {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (getsockname(client_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return -1;
        const int client_port = ntohs(local.sin_port);
        unsigned long inode = 0;
        ForEachServerSocket([&](int remote_port, int state, unsigned long ino) {
            if (remote_port == client_port && IsOpenState(state)) inode = ino;
        });
        if (inode == 0) return -1;
        const std::string link = "socket:[" + std::to_string(inode) + "]";
        std::error_code ec;
        const std::string fds = "/proc/" + std::to_string(proc_->pid()) + "/fd";
        for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
            std::error_code rc;
            if (std::filesystem::read_symlink(e.path(), rc).string() == link) {
                return std::stoi(e.path().filename().string());
            }
        }
        return -1;
    }

    // Connections to the server's port whose server end is not closed yet.
    int OpenConnections() const {
        int open = 0;
        ForEachServerSocket([&](int, int state, unsigned long) { open += IsOpenState(state); });
        return open;
    }

    bool WaitForOut(const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(10),
                    size_t from = 0) const {
        return support::wait_until([&] { return Out().find(text, from) != std::string::npos; },
                                   limit);
    }

  private:
    // Established, half closed by the client, or not yet accepted.
    static bool IsOpenState(int state) { return state == 0x01 || state == 0x08 || state == 0x03; }

    // Every IPv4 socket whose local end is the server's port, but the
    // listening one: its peer's port, its kernel state and its inode.
    template <typename Visit>
    void ForEachServerSocket(Visit visit) const {
        for (const auto& line : support::split_lines(support::read_file("/proc/net/tcp"))) {
            unsigned local_port = 0, remote_port = 0, state = 0;
            unsigned long inode = 0;
            if (std::sscanf(line.c_str(), " %*d: %*x:%x %*x:%x %x %*x:%*x %*x:%*x %*x %*u %*u %lu",
                            &local_port, &remote_port, &state, &inode) != 4) {
                continue;
            }
            if (static_cast<int>(local_port) != port_ || state == 0x0A) continue;
            visit(static_cast<int>(remote_port), static_cast<int>(state), inode);
        }
    }

    void Launch(const std::vector<std::string>& args) {
        std::vector<std::string> argv{program_};
        if (fd_limit_ > 0) {
            argv = {"sh", "-c", "ulimit -n " + std::to_string(fd_limit_) + " && exec \"$0\" \"$@\"",
                    program_};
        }
        argv.insert(argv.end(), args.begin(), args.end());
        if (!env_.empty()) {
            std::vector<std::string> with_env{"env"};
            with_env.insert(with_env.end(), env_.begin(), env_.end());
            argv.insert(argv.begin(), with_env.begin(), with_env.end());
        }
        proc_ = std::make_unique<support::ChildProcess>(
            argv, dir_.path(), out_path_.empty() ? dir_ / "out.txt" : out_path_, dir_ / "err.txt");
    }

    support::TempDir dir_;
    std::string program_ = SERVER_BIN;
    std::string out_path_;
    std::vector<std::string> env_;
    int port_ = -1;
    int fd_limit_ = 0;
    std::unique_ptr<support::ChildProcess> proc_;
};

// A full HTTP request for `target`, with or without keep-alive.
inline std::string Get(const std::string& target, bool keep_alive = false) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (keep_alive) req += "Connection: keep-alive\r\n";
    return req + "\r\n";
}

// The default build's answer, byte for byte.
inline std::string Response(const std::string& status, const std::string& body, bool keep_alive) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type:text/html\r\nConnection: " + (keep_alive ? "keep-alive" : "close") +
           "\r\n\r\n" + body;
}

// An answer after which the server closed: the default build's bytes exactly;
// in the site build, whose header lines and error pages its own tests check,
// the status line and a served file's body.
inline ::testing::AssertionResult IsLastAnswer(const std::string& got, const std::string& status,
                                               const std::string& body) {
    if constexpr (!SITE_PROFILE) {
        if (got == Response(status, body, false)) return ::testing::AssertionSuccess();
    } else {
        const bool status_right = got.rfind("HTTP/1.1 " + status + "\r\n", 0) == 0;
        const bool served = status.rfind("200 ", 0) != 0 ||
                            (got.size() >= body.size() &&
                             got.compare(got.size() - body.size(), body.size(), body) == 0 &&
                             got.find("\r\n\r\n") + 4 == got.size() - body.size());
        if (status_right && served) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "answer for " << status << ":\n" << got;
}

// A request for `target` after which either build closes the connection.
inline std::string GetLast(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + build::kLastRequestHeader +
           "\r\n";
}

#endif  // TESTS_SERVER_SERVER_PROCESS_H
