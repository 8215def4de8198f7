// End-to-end tests of the server program that hold in both builds: start-up,
// its refusals, and the limits of descriptors and of the listen backlog.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/server_process.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;

namespace {

const std::string kDocRoot = DOC_ROOT_DIR;
// The descriptors the log holds: its dated file, and the site build's
// access log.
constexpr int kLogFiles = SITE_PROFILE ? 2 : 1;

// The sanitizer build of CI adds UndefinedBehaviorSanitizer to this one.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kBuiltWithAddressAndUndefinedSanitizers = true;
#else
constexpr bool kBuiltWithAddressAndUndefinedSanitizers = false;
#endif

std::string Index() { return support::read_file(kDocRoot + "/index.html"); }

std::string Today() {
    const time_t now = time(nullptr);
    tm t;
    localtime_r(&now, &t);
    char name[32];
    snprintf(name, sizeof name, "%04d_%02d_%02d.log", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return name;
}

}  // namespace

TEST(ServerStartTest, WritesStartUpLinesInOrderAndListens) {
    ServerProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForLog("========== Server start =========="));

    EXPECT_EQ(server.LogFileNames(), std::vector<std::string>{Today()});
    const std::vector<std::string> expected = {
        "Server port:" + std::to_string(server.port()),
        "========== Server init ==========",
        "Port:" + std::to_string(server.port()) + ",OpenLinger:false",
        "LogSys level:1",
        "Thread max num:100",
        "========== Server start ==========",
    };
    const auto messages = server.LogMessages();
    ASSERT_GE(messages.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 6), expected);

    for (const auto& l : support::split_lines(server.Log())) {
        EXPECT_TRUE(support::has_shape(l.substr(0, 36), "dddd-dd-dd dd:dd:dd.dddddd [info] : "))
            << l;
    }

    // Three workers are announced, each with its own id.
    const std::string out = server.Out();
    const auto ids = support::all_between(out, "创建工作线程 ：", "\n");
    ASSERT_EQ(ids.size(), 3u) << out;
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    EXPECT_NE(ids[0], ids[2]);
    for (const auto& id : ids) {
        EXPECT_FALSE(id.empty());
        EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
        EXPECT_NE(id, "0");
    }

    EXPECT_TRUE(support::exited_with(server.Stop(), 0));
}

// Every refused start ends with status 1 and one line on standard error
// saying why. In the default build the log shows the step that failed; the
// site build checks the port and binds its sockets before any log exists,
// so its log stays empty for those, and its sockets (IPv4 and IPv6) take
// one descriptor more.
TEST(ServerStartTest, RefusedStartsExitOneWithTheReason) {
    const int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string busy_port = std::to_string(ntohs(addr.sin_port));
    const std::string free_port = std::to_string(support::free_port());
    const std::string init_error = "========== Server init error!==========";
    const std::vector<std::string> started = {"Server port:" + free_port,
                                              "========== Server init ==========",
                                              "Port:" + free_port + ",OpenLinger:false",
                                              "LogSys level:1",
                                              "Thread max num:100",
                                              "========== Server start =========="};

    struct Case {
        std::string name;
        std::string arg;
        int fd_limit;  // 0: the machine's
        std::vector<std::string> log;
        std::string reason;
        std::vector<std::string> site_log;
        std::string site_reason;
    };
    const auto strict = [](const std::string& port) {
        return "PORT " + port + " is not a port number from 1024 to 65535";
    };
    const std::string in_use = "cannot bind port " + busy_port + ": Address already in use";
    const Case cases[] = {
        {"below the range",
         "1023",
         0,
         {"Port:1023 error!", init_error},
         "port 1023 is out of range (1024 to 65535)",
         {},
         strict("1023")},
        {"above the range",
         "65536",
         0,
         {"Port:65536 error!", init_error},
         "port 65536 is out of range (1024 to 65535)",
         {},
         strict("65536")},
        {"zero",
         "0",
         0,
         {"Port:0 error!", init_error},
         "port 0 is out of range (1024 to 65535)",
         {},
         strict("0")},
        {"not a number",
         "abc",
         0,
         {"Port:0 error!", init_error},
         "port 0 is out of range (1024 to 65535)",
         {},
         strict("abc")},
        {"a port in use",
         busy_port,
         0,
         {"Bind Port:" + busy_port + " error!", init_error},
         in_use,
         {},
         in_use},
        // Standard streams, the log file (and the site build's access log)
        // and the listening socket take 0 to 4 (5).
        {"no descriptor for the epoll instance", free_port, kLogFiles + 4, started,
         "cannot create the epoll instance: Too many open files", started,
         "cannot create the epoll instance: Too many open files"},
        {"no descriptors for the signal pair", free_port, kLogFiles + 5, started,
         "cannot create the signal socket pair: Too many open files", started,
         "cannot create the signal socket pair: Too many open files"},
    };
    const int site_sockets = support::have_ipv6_loopback() ? 1 : 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // UndefinedBehaviorSanitizer tests whether it may read an object's
        // type through a pipe; in a server left without a descriptor, its
        // check of the log writer's thread object then reports a false
        // "invalid vptr". These rows run in the other builds.
        if (c.fd_limit > 0 && kBuiltWithAddressAndUndefinedSanitizers) continue;
        ServerProcess server;
        const int limit = c.fd_limit > 0 && SITE_PROFILE ? c.fd_limit + site_sockets : c.fd_limit;
        EXPECT_TRUE(support::exited_with(server.RunToExit({c.arg}, limit), 1));
        EXPECT_EQ(server.LogMessages(), SITE_PROFILE ? c.site_log : c.log) << server.Log();
        const std::string err = server.Err();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err, "server: " + (SITE_PROFILE ? c.site_reason : c.reason) + "\n");
    }
    close(busy);
}

// A log that cannot be opened is a failed start like the others, not an
// abort: nothing of the server can be logged without it.
TEST(ServerStartTest, LogThatCannotBeOpenedIsAFailedStart) {
    struct Case {
        std::string name;
        std::function<void(const std::string& log)> block;
        std::string reason;
    };
    const Case cases[] = {
        {"a file named log", [](const std::string& log) { support::write_file(log, "x\n"); },
         "Not a directory"},
        {"a link to a folder whose parent is missing",
         [](const std::string& log) { ASSERT_EQ(symlink("missing/log", log.c_str()), 0); },
         "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess server;
        c.block(server.dir() / "log");
        const auto status = server.RunToExit({std::to_string(support::free_port())});
        EXPECT_TRUE(support::exited_with(status, 1)) << (status ? *status : -1);
        EXPECT_EQ(server.Err(), "server: cannot open the log in ./log: " + c.reason + "\n");
        EXPECT_FALSE(support::file_exists(server.dir() / "missing"));
    }
}

// The site build's access log is opened at the start like the dated one;
// the default build has none and starts.
TEST(ServerStartTest, AnAccessLogThatCannotBeOpenedIsAFailedStart) {
    ServerProcess server;
    ASSERT_TRUE(std::filesystem::create_directories(server.dir() / "log/access.log/inside"));
    const int port = support::free_port();
    if constexpr (SITE_PROFILE) {
        const auto status = server.RunToExit({std::to_string(port)});
        EXPECT_TRUE(support::exited_with(status, 1)) << (status ? *status : -1);
        EXPECT_EQ(server.Err(),
                  "server: cannot open the access log ./log/access.log: Is a directory\n");
        const std::vector<std::string> messages = server.LogMessages();
        ASSERT_FALSE(messages.empty()) << server.Log();
        EXPECT_EQ(messages.front(), "cannot open the access log ./log/access.log: Is a directory");
        EXPECT_EQ(messages.back(), "========== Server init error!==========");
    } else {
        server.Start();
        EXPECT_TRUE(support::exited_with(server.Stop(), 0)) << server.Err();
        EXPECT_TRUE(support::file_exists(server.dir() / "log/access.log/inside"));
    }
}

TEST(ServerStartTest, WithoutArgumentPrintsUsage) {
    ServerProcess server;
    EXPECT_TRUE(support::exited_with(server.RunToExit({}), 2));
    EXPECT_NE(server.Err().find("usage"), std::string::npos);
    EXPECT_FALSE(support::file_exists(server.dir() / "log"));
}
TEST(ServerLimitsTest, OutOfDescriptorsPausesAcceptingInsteadOfSpinning) {
    ServerProcess server;
    server.Start(32);
    auto failures = [&] { return support::count_of(server.Out(), "接受请求失败\n"); };

    // Connect one client at a time until the server runs out of descriptors,
    // then queue two more in the listen backlog.
    std::vector<int> clients;
    while (failures() == 0) {
        ASSERT_LT(clients.size(), 40u) << "the descriptor limit was not reached";
        const int fd = support::connect_loopback(server.port());
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        const std::string count = "userCount:" + std::to_string(clients.size());
        ASSERT_TRUE(support::wait_until([&] {
            if (failures() > 0) return true;
            if constexpr (build::kLogsClients) {
                return server.Log().find(count) != std::string::npos;
            } else {
                return server.ServerSideFd(fd) >= 0;
            }
        }));
    }
    const size_t accepted = clients.size() - 1;
    for (int i = 0; i < 2; ++i) clients.push_back(support::connect_loopback(server.port()));

    // A loop that kept retrying would print the failure line without end;
    // paused, it retries once per released descriptor or tick.
    std::this_thread::sleep_for(1s);
    EXPECT_LE(failures(), 2u);

    // A client already in is still answered; with no descriptor left for the
    // file, the answer is the server's fault.
    const int first = clients.front();
    ASSERT_TRUE(support::send_all(first, GetLast("/index.html")));
    EXPECT_TRUE(IsLastAnswer(support::recv_for(first, 5s), "500 Internal Error",
                             "There was an unusual problem serving the requested file.\n"));

    // Once some leave, the waiting clients are taken in and served.
    for (size_t i = 1; i < 6; ++i) close(clients[i]);
    for (size_t i = accepted; i < clients.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(support::send_all(clients[i], GetLast("/index.html")));
        EXPECT_TRUE(IsLastAnswer(support::recv_for(clients[i], 10s), "200 OK", Index()));
    }
    for (size_t i = 6; i < clients.size(); ++i) close(clients[i]);
    close(first);
    EXPECT_TRUE(support::exited_with(server.Stop(), 0)) << server.Err();
}

TEST(ServerLimitsTest, BurstOfConnectsWaitsInTheBacklogWhileTheLoopIsStopped) {
    ServerProcess server;
    server.Start();
    // Stopped, the server accepts nothing: every connect of the burst is
    // finished by the kernel alone, into the listen queue, or its SYN is
    // dropped once the queue is full and it stays unconnected while stopped.
    server.proc().signal(SIGSTOP);
    constexpr int kBurst = 200;
    std::vector<int> clients;
    for (int i = 0; i < kBurst; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(server.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        clients.push_back(fd);
    }
    auto connected = [&] {
        int n = 0;
        for (int fd : clients) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) ++n;
        }
        return n;
    };
    EXPECT_TRUE(support::wait_until([&] { return connected() == kBurst; }, 5s))
        << connected() << " of " << kBurst << " connected";
    server.proc().signal(SIGCONT);

    // Resumed, the server takes every one of them in and answers it.
    for (int fd : clients) {
        const int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    for (int i = 0; i < kBurst; i += 20) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(support::send_all(clients[i], GetLast("/index.html")));
        EXPECT_TRUE(IsLastAnswer(support::recv_for(clients[i], 10s), "200 OK", Index()));
    }
    for (int fd : clients) close(fd);
    EXPECT_TRUE(support::exited_with(server.Stop(), 0)) << server.Err();
}
