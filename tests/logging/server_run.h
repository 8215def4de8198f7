// The real server started for a test of its side concerns (log, trace): a
// free loopback port, a working folder of the test's, standard output and
// error where the test says; plus one plain request.
#ifndef TESTS_LOGGING_SERVER_RUN_H
#define TESTS_LOGGING_SERVER_RUN_H

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/support.h"

class ServerRun {
  public:
    // False when the server did not come up on any of a few ports.
    bool Start(const std::string& program, const std::string& cwd, const std::string& out_path,
               const std::string& err_path) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = support::free_port();
            proc_ = std::make_unique<support::ChildProcess>(
                std::vector<std::string>{program, std::to_string(port_)}, cwd, out_path, err_path);
            const bool up = support::wait_listening(*proc_, port_);
            if (up) return true;
        }
        return false;
    }

    // One request on a connection of its own; the status line of the answer.
    std::string Fetch(const std::string& target = "/index.html") const {
        const int fd = support::connect_loopback(port_);
        if (fd < 0) return "no connection";
        // The last request of its connection in either build: the site
        // build keeps an HTTP/1.1 connection open unless asked to close.
        support::send_all(
            fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const std::string answer = support::recv_for(fd, std::chrono::seconds(5));
        ::close(fd);
        return answer.substr(0, answer.find("\r\n"));
    }

    support::ChildProcess& proc() { return *proc_; }

  private:
    int port_ = 0;
    std::unique_ptr<support::ChildProcess> proc_;
};

#endif  // TESTS_LOGGING_SERVER_RUN_H
