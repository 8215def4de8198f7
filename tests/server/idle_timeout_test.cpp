// The idle timeouts end to end: the slow tests, half a minute and more of
// waiting each. ctest runs them side by side.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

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

namespace {

// True when the peer closed `fd` within `limit`; bytes it sends are consumed.
bool closed_within(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
}

}  // namespace

TEST(RequestTimeoutTest, TrickledHeaderIsClosedAMinuteAfterItsFirstByte) {
    ServerProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOut("关闭\n"));
    const size_t out_from = server.Out().size();
    const int fd = support::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(support::send_all(fd, "GET /index.html HTTP/1.1\r\nX-Trickle: "));
    const auto first_byte = std::chrono::steady_clock::now();

    // One byte every 5 s would push an idle deadline back for good; the
    // request's own bound (60 s, checked every 5 s) ends it.
    bool closed = false;
    for (int i = 0; i < 20 && !closed; ++i) {
        if (!support::send_all(fd, "a")) break;
        closed = closed_within(fd, 5s);
    }
    const auto waited = std::chrono::steady_clock::now() - first_byte;
    EXPECT_TRUE(closed);
    EXPECT_GE(waited, 59s);
    EXPECT_LE(waited, 67s);
    close(fd);

    // Closed as an idle client is, by its timer.
    ASSERT_TRUE(server.WaitForOut("shibai22222\n", 10s, out_from));
    EXPECT_NE(server.Out().find("close fd ", out_from), std::string::npos);
    EXPECT_TRUE(server.WaitForLog("quit, UserCount:0"));
    EXPECT_TRUE(server.proc().running());
    server.Stop();
}

TEST(RequestTimeoutTest, RequestSentByteByByteWithinItsBoundIsAnswered) {
    ServerProcess server;
    server.Start();
    const int fd = support::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    const std::string request = Get("/index.html");
    // Spread over about 25 s: longer than an idle client may wait for its
    // first byte, well inside the request's bound.
    const auto gap = std::chrono::milliseconds(25000 / request.size());
    for (size_t i = 0; i < request.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(support::send_all(fd, request.substr(i, 1)));
        if (i + 1 < request.size()) {
            ASSERT_FALSE(closed_within(fd, gap));
        }
    }
    const std::string index = support::read_file(std::string(DOC_ROOT_DIR) + "/index.html");
    const std::string answer = support::recv_for(fd, 10s);
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_GE(answer.size(), index.size());
    EXPECT_EQ(answer.substr(answer.size() - std::min(answer.size(), index.size())), index);
    close(fd);
    server.Stop();
}
