// The idle timeout end to end: the one slow test, half a minute of waiting.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "tests/server/server_process.h"

using namespace std::chrono_literals;

TEST(IdleTimeoutTest, SilentClientIsClosedAfterItsDeadline) {
    ServerProcess server;
    server.Start();
    // The start-up probe was closed through the same lines; look past them.
    ASSERT_TRUE(server.WaitForOut("关闭\n"));
    const size_t out_from = server.Out().size();
    const size_t log_from = server.Log().size();
    const auto connected = std::chrono::steady_clock::now();
    const int fd = support::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(server.WaitForLog("] in!", 10s, log_from));
    std::string server_fd;
    for (const auto& line : support::split_lines(server.Log().substr(log_from))) {
        const std::string message = line.size() > 36 ? line.substr(36) : "";
        if (message.rfind("Client[", 0) == 0 && message.size() > 12 &&
            message.compare(message.size() - 5, 5, "] in!") == 0) {
            server_fd = message.substr(7, message.size() - 12);
        }
    }
    ASSERT_FALSE(server_fd.empty()) << server.Log();

    // Deadline 25 s after the accept, checked every 5 s: closed by 31 s. The
    // deadline counts whole seconds from the accept's second, so the close
    // may come up to a second before 25 s have fully passed.
    EXPECT_EQ(support::recv_for(fd, 40s), "");
    const auto waited = std::chrono::steady_clock::now() - connected;
    EXPECT_GE(waited, 24s);
    EXPECT_LE(waited, 31s);
    close(fd);

    ASSERT_TRUE(server.WaitForOut("shibai22222\n", 10s, out_from));
    const std::string out = server.Out().substr(out_from);
    EXPECT_NE(out.find("timer tick\n"), std::string::npos);
    EXPECT_NE(out.find("close fd " + server_fd + "\nshibai22222\n"), std::string::npos) << out;
    // The record is closed too: the count goes back to zero.
    EXPECT_TRUE(server.WaitForLog("quit, UserCount:0"));
    EXPECT_TRUE(server.proc().running());
    server.Stop();
}
