// The site build's several loops on one port, end to end: connections spread
// over every loop, a stop that ends them all with their logs whole, a loop
// killed while the others serve and started again, the operator's signals
// relayed, readiness once for all, and a port in use refused.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/server/loops_support.h"
#include "tests/server/notify_socket.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;
using loops_test::answered;
using loops_test::children_of;
using loops_test::connections_held_by;
using loops_test::listeners_on;
using loops_test::LoopsServer;

namespace {

// The access line of a response quotes its request line.
size_t lines_for(const std::string& log, const std::string& target) {
    return support::count_of(log, "\"GET " + target + " HTTP/1.1\" ");
}

// `count` connections, one request each with its own target; true when
// every one was answered.
bool request_each(int port, const std::string& tag, int count) {
    for (int k = 0; k < count; ++k) {
        if (!answered(port, "/" + tag + "-" + std::to_string(k))) return false;
    }
    return true;
}

TEST(SiteLoopsTest, ConnectionsSpreadOverEveryLoopAndLogToOneFile) {
    constexpr int kLoops = 4;
    constexpr int kConnections = 64;
    LoopsServer server;
    server.Start("4", kLoops);
    const std::vector<pid_t> loops = children_of(server.proc().pid());
    ASSERT_EQ(loops.size(), size_t{kLoops});
    // Each connection answered once and kept open, so that the loop that
    // took it still holds it.
    std::vector<int> clients;
    for (int k = 0; k < kConnections; ++k) {
        const int fd = support::connect_loopback(server.port());
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        ASSERT_TRUE(support::send_all(
            fd, "GET /spread-" + std::to_string(k) + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        ASSERT_EQ(support::recv_for(fd, 5s, 9), "HTTP/1.1 ");
    }
    size_t total = 0;
    for (pid_t pid : loops) {
        SCOPED_TRACE(pid);
        const size_t held = connections_held_by(pid, clients);
        // Four sockets of one port drawing 64 connections at random: an
        // empty one would happen once in tens of millions of runs.
        EXPECT_GT(held, 0u);
        total += held;
    }
    EXPECT_EQ(total, size_t{kConnections});
    // Every loop's lines went into the one access log, each whole.
    EXPECT_TRUE(support::wait_until([&] {
        return support::count_of(server.AccessLog(), "\"GET /spread-") == kConnections;
    })) << server.AccessLog();
    for (int k = 0; k < kConnections; ++k) {
        EXPECT_EQ(lines_for(server.AccessLog(), "/spread-" + std::to_string(k)), 1u) << k;
    }
    for (const std::string& line : support::split_lines(server.AccessLog())) {
        EXPECT_EQ(line.rfind("127.0.0.1 - - [", 0), 0u) << line;
    }
    for (int i = 0; i < kLoops; ++i) {
        EXPECT_EQ(support::count_of(server.LogOf(std::to_string(i)), "/spread-"), 0u) << i;
    }
    for (int fd : clients) close(fd);
    server.proc().signal(SIGTERM);
    EXPECT_TRUE(support::exited_with(server.proc().wait_exit(20s), 0)) << server.Err();
}

TEST(SiteLoopsTest, AStopEndsEveryLoopWithEveryLineWritten) {
    constexpr int kLoops = 3;
    constexpr int kRequests = 60;
    LoopsServer server;
    server.Start("3", kLoops);
    const std::vector<pid_t> loops = children_of(server.proc().pid());
    ASSERT_EQ(loops.size(), size_t{kLoops});
    ASSERT_TRUE(request_each(server.port(), "drain", kRequests));
    // At once: the lines may still sit in the loops' queues.
    server.proc().signal(SIGTERM);
    ASSERT_TRUE(support::exited_with(server.proc().wait_exit(20s), 0)) << server.Err();
    for (pid_t pid : loops) {
        EXPECT_EQ(kill(pid, 0), -1) << "loop " << pid << " outlived its supervisor";
    }
    EXPECT_EQ(listeners_on(server.port()), 0u);
    for (int i = 0; i < kLoops; ++i) {
        SCOPED_TRACE(i);
        const auto lines = support::split_lines(server.LogOf(std::to_string(i)));
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("========== Server stop =========="), std::string::npos);
    }
    const std::string all = server.AccessLog();
    for (int k = 0; k < kRequests; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(lines_for(all, "/drain-" + std::to_string(k)), 1u);
    }
}

TEST(SiteLoopsTest, AKilledLoopLeavesTheOthersServingAndIsStartedAgain) {
    constexpr int kLoops = 3;
    LoopsServer server;
    server.Start("3", kLoops);
    const std::vector<pid_t> before = children_of(server.proc().pid());
    ASSERT_EQ(before.size(), size_t{kLoops});
    const pid_t victim = before[1];
    ASSERT_EQ(kill(victim, SIGKILL), 0);
    // Once its socket is gone, the port is the others' alone.
    ASSERT_TRUE(support::wait_until([&] {
        const auto now = children_of(server.proc().pid());
        return std::find(now.begin(), now.end(), victim) == now.end();
    }));
    EXPECT_TRUE(request_each(server.port(), "survivors", 30));
    std::vector<pid_t> after;
    ASSERT_TRUE(support::wait_until([&] {
        after = children_of(server.proc().pid());
        return after.size() == size_t{kLoops} && listeners_on(server.port()) == size_t{kLoops};
    }));
    EXPECT_EQ(std::find(after.begin(), after.end(), victim), after.end());
    EXPECT_TRUE(request_each(server.port(), "restarted", 30));
    EXPECT_NE(server.Err().find("loop 1 ended with killed by signal 9 and is started again"),
              std::string::npos)
        << server.Err();
    // The new loop goes on with the killed one's series.
    EXPECT_NE(server.LogOf("1").find("========== Server start =========="), std::string::npos);
    server.proc().signal(SIGTERM);
    EXPECT_TRUE(support::exited_with(server.proc().wait_exit(20s), 0)) << server.Err();
}

TEST(SiteLoopsTest, ALoopThatKeepsCrashingIsGivenUp) {
    LoopsServer server;
    server.Start("2", 2);
    pid_t last = 0;
    std::vector<pid_t> before;
    // Always the child started again, so the same loop crashes again and
    // again. Told by being new, not by the largest number: process numbers
    // wrap around on a busy machine.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        std::vector<pid_t> now;
        ASSERT_TRUE(support::wait_until([&] {
            now = children_of(server.proc().pid());
            return now.size() == 2 && std::find(now.begin(), now.end(), last) == now.end();
        }));
        last = now.back();
        for (pid_t pid : now) {
            if (std::find(before.begin(), before.end(), pid) == before.end()) last = pid;
        }
        before = now;
        kill(last, SIGKILL);
    }
    EXPECT_TRUE(support::exited_with(server.proc().wait_exit(20s), 3)) << server.Err();
    EXPECT_NE(server.Err().find("is given up"), std::string::npos) << server.Err();
}

TEST(SiteLoopsTest, ALogReopenReachesEveryLoop) {
    constexpr int kLoops = 3;
    LoopsServer server;
    server.Start("3", kLoops);
    ASSERT_TRUE(support::wait_until([&] {
        for (int i = 0; i < kLoops; ++i) {
            if (server.LogOf(std::to_string(i)).empty()) return false;
        }
        return true;
    }));
    ASSERT_TRUE(request_each(server.port(), "before", 10));
    ASSERT_TRUE(support::wait_until(
        [&] { return support::count_of(server.AccessLog(), "/before-") == 10; }));
    // An operator's rotation: every file moved away, then SIGHUP.
    support::TempDir moved;
    std::vector<std::string> dated;
    for (int i = 0; i < kLoops; ++i) {
        const auto folder = server.dir() / ("log/" + std::to_string(i));
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            dated.push_back(e.path().string());
            std::filesystem::rename(e.path(), moved / (std::to_string(i) + ".log"));
        }
    }
    std::filesystem::rename(server.dir() / "log/access.log", moved / "access.log");
    server.proc().signal(SIGHUP);
    // A loop opens the access log again before its dated file: once every
    // dated file is back, every loop appends to the new access log.
    EXPECT_TRUE(support::wait_until([&] {
        return std::all_of(dated.begin(), dated.end(),
                           [](const std::string& f) { return support::file_exists(f); });
    })) << "a loop kept writing to its moved file";
    ASSERT_TRUE(request_each(server.port(), "reopened", 30));
    server.proc().signal(SIGTERM);
    EXPECT_TRUE(support::exited_with(server.proc().wait_exit(20s), 0)) << server.Err();
    const std::string access = server.AccessLog();
    const std::string old_access = support::read_file(moved / "access.log");
    EXPECT_EQ(support::count_of(access, "/reopened-"), 30u) << access;
    EXPECT_EQ(support::count_of(old_access, "/reopened-"), 0u) << old_access;
    EXPECT_EQ(support::count_of(old_access, "/before-"), 10u) << old_access;
    for (int i = 0; i < kLoops; ++i) {
        EXPECT_NE(server.LogOf(std::to_string(i)).find("========== Server stop =========="),
                  std::string::npos)
            << i;
    }
}

TEST(SiteLoopsTest, ReadyComesOnceWhenEveryLoopListens) {
    constexpr int kLoops = 4;
    NotifySocket manager("@webserver-loops-test-" + std::to_string(getpid()));
    ASSERT_TRUE(manager.bound());
    support::TempDir dir;
    const int port = support::free_port();
    setenv("SERVER_LOOPS", "4", 1);
    support::ChildProcess server({SERVER_BIN, std::to_string(port)}, dir.path(), dir / "out",
                                 dir / "err");
    unsetenv("SERVER_LOOPS");
    ASSERT_EQ(manager.Receive(20s), "READY=1") << support::read_file(dir / "err");
    EXPECT_EQ(listeners_on(port), size_t{kLoops});
    // No loop sends its own; a restarted one neither.
    const auto loops = children_of(server.pid());
    ASSERT_EQ(loops.size(), size_t{kLoops});
    kill(loops[0], SIGKILL);
    EXPECT_TRUE(support::wait_until([&] {
        return listeners_on(port) == size_t{kLoops} && children_of(server.pid()).size() == kLoops &&
               children_of(server.pid()) != loops;
    }));
    EXPECT_EQ(manager.Receive(500ms), "");
    server.signal(SIGTERM);
    EXPECT_TRUE(support::exited_with(server.wait_exit(20s), 0));
    EXPECT_EQ(manager.Receive(0ms), "");
}

// A listener of another program on the port, made before the server starts.
int foreign_listener(int port, bool reuse_port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    if (reuse_port) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(SiteLoopsTest, APortInUseIsRefused) {
    struct Case {
        const char* name;
        bool reuse_port;
    };
    // Even a program that asks the kernel to share the port is not joined.
    const Case cases[] = {{"plain listener", false}, {"listener sharing its port", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        int port = -1, fd = -1;
        for (int attempt = 0; attempt < 5 && fd < 0; ++attempt) {
            port = support::free_port();
            fd = foreign_listener(port, c.reuse_port);
        }
        ASSERT_GE(fd, 0);
        setenv("SERVER_LOOPS", "3", 1);
        support::ChildProcess server({SERVER_BIN, std::to_string(port)}, dir.path(), dir / "out",
                                     dir / "err");
        unsetenv("SERVER_LOOPS");
        EXPECT_TRUE(support::exited_with(server.wait_exit(20s), 1));
        EXPECT_NE(support::read_file(dir / "err").find("cannot bind port " + std::to_string(port)),
                  std::string::npos)
            << support::read_file(dir / "err");
        EXPECT_EQ(listeners_on(port), 1u);
        close(fd);
    }
}

TEST(SiteLoopsTest, ASecondServerOnTheSamePortIsRefused) {
    LoopsServer first;
    first.Start("2", 2);
    support::TempDir dir;
    setenv("SERVER_LOOPS", "2", 1);
    support::ChildProcess second({SERVER_BIN, std::to_string(first.port())}, dir.path(),
                                 dir / "out", dir / "err");
    unsetenv("SERVER_LOOPS");
    EXPECT_TRUE(support::exited_with(second.wait_exit(20s), 1));
    EXPECT_NE(support::read_file(dir / "err").find("cannot bind port"), std::string::npos);
    EXPECT_EQ(listeners_on(first.port()), 2u);
    first.proc().signal(SIGTERM);
    EXPECT_TRUE(support::exited_with(first.proc().wait_exit(20s), 0)) << first.Err();
}

TEST(SiteLoopsTest, ALoopThatCannotStartEndsTheServer) {
    support::TempDir dir;
    // No loop can make its log folder below a file named log.
    support::write_file(dir / "log", "x\n");
    setenv("SERVER_LOOPS", "3", 1);
    support::ChildProcess server({SERVER_BIN, std::to_string(support::free_port())}, dir.path(),
                                 dir / "out", dir / "err");
    unsetenv("SERVER_LOOPS");
    EXPECT_TRUE(support::exited_with(server.wait_exit(20s), 1));
    const std::string err = support::read_file(dir / "err");
    EXPECT_NE(err.find("cannot open the log"), std::string::npos) << err;
    EXPECT_NE(err.find("could not start"), std::string::npos) << err;
}

// The reason must be the last thing a service manager's status shows, so it
// is found once, before any loop, however many loops were asked for.
TEST(SiteLoopsTest, ABadPortIsReportedOnceWhateverTheLoopCount) {
    for (const char* loops : {"1", "15"}) {
        SCOPED_TRACE(loops);
        support::TempDir dir;
        setenv("SERVER_LOOPS", loops, 1);
        support::ChildProcess server({SERVER_BIN, "80"}, dir.path(), dir / "out", dir / "err");
        unsetenv("SERVER_LOOPS");
        EXPECT_TRUE(support::exited_with(server.wait_exit(20s), 1));
        EXPECT_EQ(support::read_file(dir / "err"),
                  "server: PORT 80 is not a port number from 1024 to 65535\n");
        EXPECT_TRUE(children_of(server.pid()).empty());
        EXPECT_FALSE(support::file_exists(dir / "log"));
    }
}

// Sockets a service manager passed are the same for every loop: the main
// process binds nothing and each loop watches them all.
TEST(SiteLoopsTest, PassedSocketsAreServedByEveryLoop) {
    const char* activate = "/usr/bin/systemd-socket-activate";
    if (!support::file_exists(activate)) GTEST_SKIP() << "systemd-socket-activate is missing";
    const int port = support::free_port();
    support::TempDir dir;
    // It execs the server on the first connection, with the socket it holds
    // as descriptor 3.
    support::ChildProcess proc({activate, "-l", "127.0.0.1:" + std::to_string(port), "-E",
                                "SERVER_LOOPS=3", SERVER_BIN, std::to_string(port)},
                               dir.path(), dir / "out", dir / "err");
    ASSERT_TRUE(support::wait_until(
        [&] { return support::read_file(dir / "err").find("Listening on") != std::string::npos; }));
    ASSERT_TRUE(request_each(port, "passed", 12));
    // The first loop may answer before the main process has started the
    // others.
    EXPECT_TRUE(support::wait_until([&] { return children_of(proc.pid()).size() == 3u; }))
        << children_of(proc.pid()).size();
    // The one socket the manager made, and no other.
    EXPECT_EQ(listeners_on(port), 1u);
    proc.signal(SIGTERM);
    EXPECT_TRUE(support::exited_with(proc.wait_exit(20s), 0)) << support::read_file(dir / "err");
}

TEST(SiteLoopsTest, ABadLoopCountIsRefused) {
    support::TempDir dir;
    setenv("SERVER_LOOPS", "lots", 1);
    support::ChildProcess server({SERVER_BIN, std::to_string(support::free_port())}, dir.path(),
                                 dir / "out", dir / "err");
    unsetenv("SERVER_LOOPS");
    EXPECT_TRUE(support::exited_with(server.wait_exit(20s), 1));
    EXPECT_NE(support::read_file(dir / "err").find("SERVER_LOOPS=lots"), std::string::npos);
}

}  // namespace
