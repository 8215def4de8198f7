// The site build's several loops, threads of one process on one port, end to
// end: connections spread over every loop, one log and one access log for
// all, a stop and a drain that end every loop with its lines written, a
// stuck loop that leaves every new connection to the others, the
// operator's signals reaching every loop, readiness once, and a port in use
// refused.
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
#include <map>
#include <string>
#include <vector>

#include "tests/server/loops_support.h"
#include "tests/server/notify_socket.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;
using loops_test::answered;
using loops_test::children_of;
using loops_test::listeners_on;
using loops_test::LoopsServer;

namespace {

// The access line of a response quotes its request line.
size_t lines_for(const std::string& log, const std::string& target) {
    return support::count_of(log, "\"GET " + target + " HTTP/1.1\" ");
}

// `count` connections, one request each with its own target; how many were
// answered.
int answered_of(int port, const std::string& tag, int count) {
    int got = 0;
    for (int k = 0; k < count; ++k) got += answered(port, "/" + tag + "-" + std::to_string(k));
    return got;
}

bool request_each(int port, const std::string& tag, int count) {
    return answered_of(port, tag, count) == count;
}

// A kept-alive client that has had one answer (its first bytes read), or
// -1.
int answered_client(int port, const std::string& target) {
    const int fd = support::connect_loopback(port);
    if (fd < 0) return -1;
    if (!support::send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n") ||
        support::recv_for(fd, 5s, 9) != "HTTP/1.1 ") {
        ::close(fd);
        return -1;
    }
    return fd;
}

long total_of(const std::map<int, long>& accepted) {
    long total = 0;
    for (const auto& [loop, clients] : accepted) total += clients;
    return total;
}

// The folders below ./log: none, since every loop writes the one series.
size_t log_folders(const support::TempDir& dir) {
    size_t folders = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir / "log", ec)) {
        folders += e.is_directory();
    }
    return folders;
}

TEST(SiteLoopsTest, ConnectionsSpreadOverEveryLoopAndLogToOneFile) {
    constexpr int kLoops = 4;
    constexpr int kConnections = 64;
    LoopsServer server;
    server.Start("4", 1);
    // Threads, not processes.
    EXPECT_TRUE(children_of(server.proc().pid()).empty());
    // One after another, each kept open: a loop that takes a connection
    // goes to the back of the listener's queue, so even connections that
    // never meet a busy loop reach every loop.
    std::vector<int> clients;
    for (int k = 0; k < kConnections; ++k) {
        const int fd = answered_client(server.port(), "/spread-" + std::to_string(k));
        ASSERT_GE(fd, 0) << k;
        clients.push_back(fd);
    }
    EXPECT_TRUE(support::wait_until([&] {
        return support::count_of(server.AccessLog(), "\"GET /spread-") == kConnections;
    })) << server.AccessLog();
    for (int k = 0; k < kConnections; ++k) {
        EXPECT_EQ(lines_for(server.AccessLog(), "/spread-" + std::to_string(k)), 1u) << k;
    }
    for (const std::string& line : support::split_lines(server.AccessLog())) {
        EXPECT_EQ(line.rfind("127.0.0.1 - - [", 0), 0u) << line;
    }
    for (int fd : clients) close(fd);
    server.proc().signal(SIGTERM);
    ASSERT_TRUE(support::exited_with(server.proc().wait_exit(20s), 0)) << server.Err();
    const auto accepted = server.AcceptedByLoop();
    ASSERT_EQ(accepted.size(), size_t{kLoops}) << server.Log();
    for (const auto& [loop, count] : accepted) EXPECT_GT(count, 0) << "loop " << loop;
    EXPECT_EQ(total_of(accepted), kConnections);
    EXPECT_EQ(log_folders(server.dir()), 0u);
}

TEST(SiteLoopsTest, AStopEndsEveryLoopWithEveryLineWritten) {
    constexpr int kLoops = 3;
    constexpr int kRequests = 60;
    LoopsServer server;
    server.Start("3", 1);
    ASSERT_TRUE(request_each(server.port(), "drain", kRequests));
    // At once: the lines may still sit in the log's queue.
    server.proc().signal(SIGTERM);
    ASSERT_TRUE(support::exited_with(server.proc().wait_exit(20s), 0)) << server.Err();
    EXPECT_EQ(listeners_on(server.port()), 0u);
    const auto lines = support::split_lines(server.Log());
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("========== Server stop =========="), std::string::npos)
        << lines.back();
    EXPECT_EQ(support::count_of(server.Log(), "========== Server start =========="), 1u);
    EXPECT_EQ(server.AcceptedByLoop().size(), size_t{kLoops});
    EXPECT_EQ(total_of(server.AcceptedByLoop()), kRequests);
    const std::string all = server.AccessLog();
    for (int k = 0; k < kRequests; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(lines_for(all, "/drain-" + std::to_string(k)), 1u);
    }
}

// Each loop drains its own clients: a kept-alive client between requests
// is ended with a FIN at once, whichever loop holds it, and the server
// exits well within its drain bound.
TEST(SiteLoopsTest, ADrainEndsTheKeptAliveClientsOfEveryLoop) {
    constexpr int kLoops = 3;
    constexpr int kClients = 9;
    LoopsServer server;
    server.Start("3", 1);
    std::vector<int> clients;
    for (int k = 0; k < kClients; ++k) {
        const int fd = answered_client(server.port(), "/kept-" + std::to_string(k));
        ASSERT_GE(fd, 0) << k;
        clients.push_back(fd);
    }
    server.proc().signal(SIGTERM);
    for (int fd : clients) {
        SCOPED_TRACE(fd);
        // The rest of the answer, then the end of the stream, not a reset.
        support::recv_for(fd, 5s);
        char byte;
        errno = 0;
        EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), 0) << std::strerror(errno);
        close(fd);
    }
    ASSERT_TRUE(support::exited_with(server.proc().wait_exit(8s), 0)) << server.Err();
    const auto accepted = server.AcceptedByLoop();
    ASSERT_EQ(accepted.size(), size_t{kLoops});
    for (const auto& [loop, count] : accepted) EXPECT_GT(count, 0) << "loop " << loop;
    EXPECT_EQ(lines_for(server.AccessLog(), "/kept-0"), 1u);
}

// A loop stuck in a long call (here the tests' hold) is not offered new
// connections: the kernel gives each to a loop that waits.
TEST(SiteLoopsTest, AStuckLoopLeavesEveryNewConnectionToTheOthers) {
    constexpr int kConnections = 40;
    int hold[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, hold), 0);
    setenv("SERVER_TEST_HOLD", "1,3", 1);
    LoopsServer server;
    server.Start("4", 1, {hold[1]});
    unsetenv("SERVER_TEST_HOLD");
    close(hold[1]);
    ASSERT_TRUE(support::send_all(hold[0], "h"));
    ASSERT_EQ(support::recv_for(hold[0], 5s, 1), "h") << "loop 1 did not take the hold";
    const int got = answered_of(server.port(), "stuck", kConnections);
    RecordProperty("answered", got);
    EXPECT_EQ(got, kConnections);
    ASSERT_TRUE(support::send_all(hold[0], "r"));
    server.proc().signal(SIGTERM);
    ASSERT_TRUE(support::exited_with(server.proc().wait_exit(20s), 0)) << server.Err();
    close(hold[0]);
    const auto accepted = server.AcceptedByLoop();
    ASSERT_EQ(accepted.size(), 4u) << server.Log();
    EXPECT_EQ(accepted.at(1), 0) << "the stuck loop was given a connection";
    EXPECT_EQ(total_of(accepted), kConnections);
    EXPECT_EQ(support::count_of(server.AccessLog(), "\"GET /stuck-"),
              static_cast<size_t>(kConnections));
}

TEST(SiteLoopsTest, ALogReopenMovesEveryLoopToTheNewFiles) {
    constexpr int kLoops = 3;
    LoopsServer server;
    server.Start("3", 1);
    ASSERT_TRUE(support::wait_until([&] { return !server.Log().empty(); }));
    ASSERT_TRUE(request_each(server.port(), "before", 10));
    ASSERT_TRUE(support::wait_until(
        [&] { return support::count_of(server.AccessLog(), "/before-") == 10; }));
    // An operator's rotation: every file moved away, then SIGHUP.
    support::TempDir moved;
    std::vector<std::string> dated;
    for (const auto& e : std::filesystem::directory_iterator(server.dir() / "log")) {
        if (e.path().filename() == "access.log") continue;
        dated.push_back(e.path().string());
        std::filesystem::rename(e.path(), moved / e.path().filename());
    }
    ASSERT_EQ(dated.size(), 1u);
    std::filesystem::rename(server.dir() / "log/access.log", moved / "access.log");
    server.proc().signal(SIGHUP);
    // The access log is opened again before the dated file.
    EXPECT_TRUE(support::wait_until([&] { return support::file_exists(dated[0]); }))
        << "the log was not opened again";
    // Thirty connections reach every loop (see the spread above).
    ASSERT_TRUE(request_each(server.port(), "reopened", 30));
    server.proc().signal(SIGTERM);
    EXPECT_TRUE(support::exited_with(server.proc().wait_exit(20s), 0)) << server.Err();
    const std::string access = server.AccessLog();
    const std::string old_access = support::read_file(moved / "access.log");
    EXPECT_EQ(support::count_of(access, "/reopened-"), 30u) << access;
    EXPECT_EQ(support::count_of(old_access, "/reopened-"), 0u) << old_access;
    EXPECT_EQ(support::count_of(old_access, "/before-"), 10u) << old_access;
    const auto accepted = server.AcceptedByLoop();
    ASSERT_EQ(accepted.size(), size_t{kLoops});
    for (const auto& [loop, count] : accepted) EXPECT_GT(count, 0) << "loop " << loop;
    EXPECT_NE(server.Log().find("========== Server stop =========="), std::string::npos);
    // Reopened once, not once a loop: one series, one file.
    EXPECT_EQ(log_folders(server.dir()), 0u);
}

TEST(SiteLoopsTest, ReadyComesOnceWhenEveryLoopListens) {
    NotifySocket manager("@webserver-loops-test-" + std::to_string(getpid()));
    ASSERT_TRUE(manager.bound());
    support::TempDir dir;
    const int port = support::free_port();
    setenv("SERVER_LOOPS", "4", 1);
    support::ChildProcess server({SERVER_BIN, std::to_string(port)}, dir.path(), dir / "out",
                                 dir / "err");
    unsetenv("SERVER_LOOPS");
    ASSERT_EQ(manager.Receive(20s), "READY=1") << support::read_file(dir / "err");
    // One socket for every loop.
    EXPECT_EQ(listeners_on(port), 1u);
    EXPECT_TRUE(request_each(port, "ready", 8));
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
    first.Start("2", 1);
    support::TempDir dir;
    setenv("SERVER_LOOPS", "2", 1);
    support::ChildProcess second({SERVER_BIN, std::to_string(first.port())}, dir.path(),
                                 dir / "out", dir / "err");
    unsetenv("SERVER_LOOPS");
    EXPECT_TRUE(support::exited_with(second.wait_exit(20s), 1));
    EXPECT_NE(support::read_file(dir / "err").find("cannot bind port"), std::string::npos);
    EXPECT_EQ(listeners_on(first.port()), 1u);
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
    // Once, however many loops were asked for: there is one log.
    const std::string err = support::read_file(dir / "err");
    EXPECT_EQ(support::count_of(err, "cannot open the log"), 1u) << err;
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
        EXPECT_FALSE(support::file_exists(dir / "log"));
    }
}

// Sockets a service manager passed are the same for every loop: the server
// binds nothing and each loop watches them all.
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
    // The one socket the manager made, and no other.
    EXPECT_EQ(listeners_on(port), 1u);
    proc.signal(SIGTERM);
    EXPECT_TRUE(support::exited_with(proc.wait_exit(20s), 0)) << support::read_file(dir / "err");
    // The manager execs the server itself: its log is in the same folder.
    const auto counts = loops_test::accepted_by_loop(loops_test::dated_log(dir.path()));
    ASSERT_EQ(counts.size(), 3u);
    for (const auto& [loop, count] : counts) EXPECT_GT(count, 0) << "loop " << loop;
    EXPECT_EQ(total_of(counts), 12);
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
