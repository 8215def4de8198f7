// The signals an operator sends, end to end: the two stops end the server
// with status 0 and every queued log line written; the two reopen signals
// make a log file that was moved away anew while the server goes on serving.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "check/build_profile.h"
#include "tests/server/server_process.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;

namespace {

// A request on a fresh connection; everything until the server closes.
std::string exchange(int port, const std::string& request) {
    const int fd = support::connect_loopback(port);
    if (fd < 0) return "";
    support::send_all(fd, request);
    std::string got = support::recv_for(fd, 5s);
    close(fd);
    return got;
}

void expect_no_sanitizer_report(const ServerProcess& server) {
    const std::string err = server.Err();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

TEST(OperatorSignalsTest, StopSignalsEndTheServerWithEveryLogLineWritten) {
    constexpr int kClients = 40;
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        ServerProcess server;
        server.Start();
        // Signalled right after the last answer, while the lines of the
        // last clients are still on their way to the file.
        for (int i = 0; i < kClients; ++i) {
            ASSERT_EQ(exchange(server.port(), GetLast("/index.html")).substr(0, 17),
                      "HTTP/1.1 200 OK\r\n");
        }
        server.proc().signal(sig);
        const auto status = server.proc().wait_exit(20s);
        EXPECT_TRUE(support::exited_with(status, 0)) << server.Err();

        const std::string log = server.Log();
        if constexpr (build::kLogsClients) {
            // The start-up probe is one more client.
            EXPECT_EQ(support::count_of(log, build::kClientIn), static_cast<size_t>(kClients) + 1);
            EXPECT_EQ(support::count_of(log, build::kClientQuit),
                      static_cast<size_t>(kClients) + 1);
        } else {
            const std::string access = server.AccessLog();
            EXPECT_EQ(support::count_of(access, build::AnswerLine("/index.html", 200)),
                      static_cast<size_t>(kClients))
                << access;
            ASSERT_FALSE(access.empty());
            EXPECT_EQ(access.back(), '\n');
            // The dated log keeps the start, the stop and the errors: no
            // access line, and neither the loop nor the record logs a
            // client's coming and going at this level.
            EXPECT_EQ(support::count_of(log, "\"GET "), 0u) << log;
            EXPECT_EQ(support::count_of(log, build::kClientIn), 0u) << log;
            EXPECT_EQ(support::count_of(log, build::kClientQuit), 0u) << log;
            EXPECT_EQ(support::count_of(log, ") in, userCount:"), 0u) << log;
        }
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), '\n');
        const std::vector<std::string> messages = server.LogMessages();
        if constexpr (SITE_PROFILE) {
            EXPECT_EQ(messages.back(), "========== Server stop ==========");
            EXPECT_EQ(support::count_of(log, "Server stop"), 1u);
        } else {
            EXPECT_EQ(support::count_of(log, "Server stop"), 0u);
        }
        expect_no_sanitizer_report(server);
    }
}

TEST(OperatorSignalsTest, ReopenSignalsMakeAMovedLogAnewAndServingGoesOn) {
    for (const int sig : {SIGHUP, SIGUSR1}) {
        SCOPED_TRACE(strsignal(sig));
        ServerProcess server;
        server.Start();
        const std::vector<std::string> names = server.LogFileNames();
        ASSERT_EQ(names.size(), 1u);
        // Every file of the log is moved away, as logrotate does without
        // copytruncate; the site build's access log among them.
        struct Moved {
            std::string current;
            std::string moved;
        };
        std::vector<Moved> files{{server.dir() / ("log/" + names[0]), server.dir() / "moved.log"}};
        if constexpr (SITE_PROFILE) {
            files.push_back({server.dir() / "log/access.log", server.dir() / "moved-access.log"});
        }
        for (const Moved& f : files) {
            ASSERT_TRUE(support::file_exists(f.current)) << f.current;
            ASSERT_EQ(std::rename(f.current.c_str(), f.moved.c_str()), 0);
        }

        server.proc().signal(sig);
        for (const Moved& f : files) {
            ASSERT_TRUE(support::wait_until([&] { return support::file_exists(f.current); }))
                << f.current << " " << server.Err();
        }
        EXPECT_EQ(exchange(server.port(), GetLast("/index.html")).substr(0, 17),
                  "HTTP/1.1 200 OK\r\n");
        // The line each build writes for that client, or for its answer,
        // and the file it goes to.
        const std::string served =
            build::kLogsClients ? build::kClientIn : build::AnswerLine("/index.html", 200);
        const Moved& served_in = files.back();
        EXPECT_TRUE(support::wait_until([&] {
            return support::read_file(served_in.current).find(served) != std::string::npos;
        }));
        // Nothing after the move went into the old files, and nothing was lost.
        const std::string before = support::read_file(files.front().moved);
        EXPECT_NE(before.find("========== Server start =========="), std::string::npos);
        EXPECT_EQ(support::count_of(support::read_file(served_in.moved), served),
                  build::kLogsClients ? 1u : 0u)
            << "only the start-up probe";
        EXPECT_TRUE(server.proc().running());
        EXPECT_TRUE(support::exited_with(server.Stop(), 0)) << server.Err();
        const std::string after = support::read_file(files.front().current);
        if constexpr (build::kLogsClients) {
            EXPECT_EQ(support::count_of(after, build::kClientQuit), 1u);
        } else {
            EXPECT_EQ(support::count_of(support::read_file(served_in.current), served), 1u);
            EXPECT_EQ(support::count_of(after, "Server stop"), 1u) << after;
        }
        expect_no_sanitizer_report(server);
    }
}

}  // namespace
