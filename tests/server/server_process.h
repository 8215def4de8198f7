// The real server program, started on a free loopback port in a fresh
// temporary working directory, for end-to-end tests.
#ifndef TESTS_SERVER_SERVER_PROCESS_H
#define TESTS_SERVER_SERVER_PROCESS_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/support.h"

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
            const bool up = support::wait_until(
                [&] {
                    if (!proc_->running()) return true;
                    const int fd = support::connect_loopback(port_);
                    if (fd < 0) return false;
                    ::close(fd);
                    return true;
                },
                std::chrono::seconds(20));
            // The probe connection is logged too; let it finish so tests
            // that read the log see only their own clients after this.
            if (up && proc_->running() && WaitForLog("quit, UserCount:0")) return;
            if (Log().find("Bind Port:") == std::string::npos) break;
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

    // Every log file, oldest name first, as one text.
    std::string Log() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir_ / "log", ec)) {
            names.push_back(e.path().string());
        }
        std::sort(names.begin(), names.end());
        std::string all;
        for (const auto& n : names) all += support::read_file(n);
        return all;
    }

    std::vector<std::string> LogFileNames() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir_ / "log", ec)) {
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

    bool WaitForOut(const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(10),
                    size_t from = 0) const {
        return support::wait_until([&] { return Out().find(text, from) != std::string::npos; },
                                   limit);
    }

  private:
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

#endif  // TESTS_SERVER_SERVER_PROCESS_H
