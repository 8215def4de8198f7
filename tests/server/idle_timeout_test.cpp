// The idle timeouts end to end in real time, one test per bound and one for
// a step of the wall clock: the slow tests, half a minute and more of
// waiting each. ctest runs them side by side. The unit tests of the loop
// cover the same bounds in simulated time.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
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
    int accepted_fd = -1;
    ASSERT_TRUE(support::wait_until([&] { return (accepted_fd = server.ServerSideFd(fd)) >= 0; }));
    const std::string server_fd = std::to_string(accepted_fd);
    if constexpr (build::kLogsClients) {
        ASSERT_TRUE(server.WaitForLog("Client[" + server_fd + "] in!", 10s, log_from))
            << server.Log();
    }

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
    EXPECT_TRUE(server.WaitForClientsGone());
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
    EXPECT_TRUE(server.WaitForClientsGone());
    EXPECT_TRUE(server.proc().running());
    server.Stop();
}

TEST(ActiveTimeoutTest, KeptAliveClientIsClosedFifteenSecondsAfterItsAnswer) {
    ServerProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOut("关闭\n"));
    const size_t out_from = server.Out().size();
    const int fd = support::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(support::send_all(fd, Get("/index.html", true)));
    const std::string index = support::read_file(std::string(DOC_ROOT_DIR) + "/index.html");
    // Kept alive, the connection stays open: read until the body is whole.
    std::string answer;
    for (int i = 0; i < 100; ++i) {
        if (answer.size() >= index.size() &&
            answer.compare(answer.size() - index.size(), index.size(), index) == 0) {
            break;
        }
        const std::string more = support::recv_for(fd, 5s, 1);
        if (more.empty()) break;
        answer += more;
    }
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n");

    // 15 s after the last write, found by a tick up to 5 s later; whole
    // seconds, so up to a second early.
    EXPECT_TRUE(closed_within(fd, 30s));
    const auto waited = std::chrono::steady_clock::now() - answered;
    EXPECT_GE(waited, 14s);
    EXPECT_LE(waited, 21s);
    close(fd);
    ASSERT_TRUE(server.WaitForOut("shibai22222\n", 10s, out_from));
    EXPECT_TRUE(server.WaitForClientsGone());
    EXPECT_TRUE(server.proc().running());
    server.Stop();
}

// The library reads the offset file at every clock reading: it is replaced
// whole, never seen half written.
void set_wall_offset(const std::string& path, const std::string& offset) {
    support::write_file(path + ".new", offset + "\n");
    std::filesystem::rename(path + ".new", path);
}

// The wall clock stepped forward and back by an hour under a connected
// client, as NTP or a resumed VM may do: its deadline is measured on the
// monotonic clock, so neither step moves it; the log still stamps its lines
// with the wall clock's (stepped) time.
TEST(WallClockStepTest, IdleBoundIgnoresStepsOfTheWallClock) {
    // FAKETIME_LIB: the library that fakes the clocks, as the build found it.
    ASSERT_TRUE(std::string(FAKETIME_LIB) != "" && support::file_exists(FAKETIME_LIB))
        << "the faketime package is missing (apt-get install faketime)";
    ServerProcess server;
    const std::string offset_file = server.dir() / "wall_offset";
    set_wall_offset(offset_file, "+0");
    // A sanitizer's runtime wants to come first; the preloaded library comes
    // before it here, and only wraps clock calls.
    const char* asan_options = std::getenv("ASAN_OPTIONS");
    server.UseEnvironment({std::string("LD_PRELOAD=") + FAKETIME_LIB,
                           "FAKETIME_TIMESTAMP_FILE=" + offset_file, "FAKETIME_NO_CACHE=1",
                           "FAKETIME_DONT_FAKE_MONOTONIC=1",
                           std::string("ASAN_OPTIONS=") + (asan_options ? asan_options : "") +
                               ":verify_asan_link_order=0"});
    server.Start();
    const size_t log_from = server.Log().size();
    const auto connected = std::chrono::steady_clock::now();
    const int fd = support::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(support::wait_until([&] { return server.ServerSideFd(fd) >= 0; }));
    if constexpr (build::kLogsClients) {
        ASSERT_TRUE(server.WaitForLog("] in!", 10s, log_from));
    }

    // Forward: on the wall clock every deadline has passed at once.
    set_wall_offset(offset_file, "+1h");
    EXPECT_FALSE(closed_within(fd, 12s)) << "closed at a step forward of the wall clock";
    const size_t stepped_from = server.ServedLog().size();
    const int other = support::connect_loopback(server.port());
    ASSERT_TRUE(support::send_all(other, GetLast("/index.html")));
    ASSERT_EQ(support::recv_for(other, 5s, 17), "HTTP/1.1 200 OK\r\n");
    close(other);
    // A line written after the step: the client's, or the answer's.
    ASSERT_TRUE(
        server.WaitForServed(build::kLogsClients ? build::kClientIn : " 200 ", 10s, stepped_from));

    // Back: on the wall clock the deadline would be an hour away again.
    set_wall_offset(offset_file, "-1h");
    EXPECT_TRUE(closed_within(fd, 25s)) << "not closed after a step back of the wall clock";
    const auto waited = std::chrono::steady_clock::now() - connected;
    EXPECT_GE(waited, 24s);
    EXPECT_LE(waited, 31s);
    close(fd);

    // The line written an hour ahead says so.
    const std::string stepped = server.ServedLog().substr(stepped_from);
    std::tm stamp{};
    ASSERT_TRUE(build::StampOf(stepped, &stamp)) << stepped;
    stamp.tm_isdst = -1;
    const double ahead = std::difftime(std::mktime(&stamp), std::time(nullptr));
    EXPECT_GT(ahead, 3600 - 60) << stepped;
    EXPECT_LT(ahead, 3600 + 60) << stepped;
    EXPECT_TRUE(server.proc().running());
    EXPECT_TRUE(support::exited_with(server.Stop(), 0)) << server.Err();
}
