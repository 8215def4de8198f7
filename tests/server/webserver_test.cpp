// End-to-end tests of the server program: start-up, the wire, real clients.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/server_process.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;

namespace {

const std::string kDocRoot = DOC_ROOT_DIR;

// The sanitizer build of CI adds UndefinedBehaviorSanitizer to this one.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kBuiltWithAddressAndUndefinedSanitizers = true;
#else
constexpr bool kBuiltWithAddressAndUndefinedSanitizers = false;
#endif

const std::string kBody400 =
    "Your request has bad syntax or is inherently impossible to satisfy.\n";
const std::string kBody403 = "You do not have permission to get file from this server.\n";
const std::string kBody404 = "The requested file was not found on this server.\n";

std::string Response(const std::string& status, const std::string& body, bool keep_alive) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type:text/html\r\nConnection: " + (keep_alive ? "keep-alive" : "close") +
           "\r\n\r\n" + body;
}

std::string Index() { return support::read_file(kDocRoot + "/index.html"); }

// Runs a program to its end in a fresh folder: its exit status (-1 when it
// did not end in time) and what it wrote on each stream.
struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

ProgramRun RunProgram(const std::vector<std::string>& argv, std::chrono::seconds limit = 60s) {
    support::TempDir dir;
    support::ChildProcess proc(argv, dir.path(), dir / "out", dir / "err");
    ProgramRun run;
    auto st = proc.wait_exit(limit);
    run.status = st ? *st : -1;
    run.out = support::read_file(dir / "out");
    run.err = support::read_file(dir / "err");
    return run;
}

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
// saying why; the log shows the step that failed.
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
    };
    const Case cases[] = {
        {"below the range",
         "1023",
         0,
         {"Port:1023 error!", init_error},
         "port 1023 is out of range (1024 to 65535)"},
        {"above the range",
         "65536",
         0,
         {"Port:65536 error!", init_error},
         "port 65536 is out of range (1024 to 65535)"},
        {"zero", "0", 0, {"Port:0 error!", init_error}, "port 0 is out of range (1024 to 65535)"},
        {"not a number",
         "abc",
         0,
         {"Port:0 error!", init_error},
         "port 0 is out of range (1024 to 65535)"},
        {"a port in use",
         busy_port,
         0,
         {"Bind Port:" + busy_port + " error!", init_error},
         "cannot bind port " + busy_port + ": Address already in use"},
        // Standard streams, the log file and the listening socket take 0 to 4.
        {"no descriptor for the epoll instance", free_port, 5, started,
         "cannot create the epoll instance: Too many open files"},
        {"no descriptors for the signal pair", free_port, 6, started,
         "cannot create the signal socket pair: Too many open files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // UndefinedBehaviorSanitizer tests whether it may read an object's
        // type through a pipe; in a server left without a descriptor, its
        // check of the log writer's thread object then reports a false
        // "invalid vptr". These rows run in the other builds.
        if (c.fd_limit > 0 && kBuiltWithAddressAndUndefinedSanitizers) continue;
        ServerProcess server;
        EXPECT_TRUE(support::exited_with(server.RunToExit({c.arg}, c.fd_limit), 1));
        EXPECT_EQ(server.LogMessages(), c.log) << server.Log();
        const std::string err = server.Err();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err, "server: " + c.reason + "\n");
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

TEST(ServerStartTest, WithoutArgumentPrintsUsage) {
    ServerProcess server;
    EXPECT_TRUE(support::exited_with(server.RunToExit({}), 2));
    EXPECT_NE(server.Err().find("usage"), std::string::npos);
    EXPECT_FALSE(support::file_exists(server.dir() / "log"));
}

class ServeTest : public ::testing::Test {
  protected:
    void SetUp() override { server_.Start(); }
    void TearDown() override {
        EXPECT_TRUE(support::exited_with(server_.Stop(), 0)) << server_.Err();
        // A sanitizer report names itself on standard error.
        const std::string err = server_.Err();
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    }

    int Connect() {
        const int fd = support::connect_loopback(server_.port());
        EXPECT_GE(fd, 0);
        return fd;
    }

    // One request on a fresh connection; everything until the server closes.
    std::string Exchange(const std::string& request) {
        const int fd = Connect();
        EXPECT_TRUE(support::send_all(fd, request));
        std::string got = support::recv_for(fd, 5s);
        close(fd);
        return got;
    }

    ServerProcess server_;
};

TEST_F(ServeTest, CurlGetsFilesAndErrors) {
    struct Case {
        const char* target;
        const char* status;
        std::string body;
    };
    const Case cases[] = {
        {"/index.html", "200", Index()},
        {"/missing.html", "404", kBody404},
        {"/", "400", kBody400},
        {"/index.html/../index.html", "403", kBody403},
        {"/index.html?v=2", "404", kBody404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        support::TempDir tmp;
        const std::string url = "http://127.0.0.1:" + std::to_string(server_.port()) + c.target;
        ProgramRun run = RunProgram({"curl", "-sS", "--max-time", "5", "--path-as-is", "-o",
                                     tmp / "body", "-D", tmp / "head", "-w", "%{http_code}", url});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.status);
        EXPECT_EQ(support::read_file(tmp / "body"), c.body);
        const std::string head = support::read_file(tmp / "head");
        EXPECT_NE(head.find("Content-Type:text/html\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
    }
}

TEST_F(ServeTest, ErrorsAreByteExactAndCloseWithoutKeepAlive) {
    EXPECT_EQ(Exchange(Get("/missing.html")), Response("404 Not Found", kBody404, false));
    EXPECT_EQ(Exchange(Get("/missing.html")).size(), 138u);
    EXPECT_EQ(Exchange("POST /index.html HTTP/1.1\r\n\r\n"),
              Response("400 Bad Request", kBody400, false));
    EXPECT_EQ(Exchange(Get("/..")), Response("403 Forbidden", kBody403, false));
    EXPECT_EQ(Exchange(Get("/index.html")), Response("200 OK", Index(), false));
}

TEST_F(ServeTest, ServedFileStaysMappedForTheNextResponse) {
    const std::string maps = "/proc/" + std::to_string(server_.proc().pid()) + "/maps";
    const std::string file = kDocRoot + "/about.html";
    EXPECT_EQ(support::read_file(maps).find(file), std::string::npos);
    const std::string ok = Response("200 OK", support::read_file(file), false);
    EXPECT_EQ(Exchange(Get("/about.html")), ok);
    // Sent and closed, the response is over; its mapping is kept.
    EXPECT_NE(support::read_file(maps).find(file), std::string::npos);
    EXPECT_EQ(Exchange(Get("/about.html")), ok);
}

TEST_F(ServeTest, KeptAliveConnectionAnswersEveryRequest) {
    const int fd = Connect();
    const std::string ok = Response("200 OK", Index(), true);
    const std::string missing = Response("404 Not Found", kBody404, true);
    ASSERT_EQ(missing.size(), 143u);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(support::send_all(fd, Get("/index.html", true)));
        EXPECT_EQ(support::recv_for(fd, 5s, ok.size()), ok);
        ASSERT_TRUE(support::send_all(fd, Get("/nothing-here", true)));
        EXPECT_EQ(support::recv_for(fd, 5s, missing.size()), missing);
    }
    // A request without keep-alive is the last one.
    ASSERT_TRUE(support::send_all(fd, Get("/index.html")));
    EXPECT_EQ(support::recv_for(fd, 5s), Response("200 OK", Index(), false));
    close(fd);
}

TEST_F(ServeTest, CurlReusesOneConnectionForSeveralUrls) {
    const std::string base = "http://127.0.0.1:" + std::to_string(server_.port());
    const size_t from = server_.Log().size();
    support::TempDir tmp;
    ProgramRun run = RunProgram({"curl", "-sv", "--max-time", "10", "-H", "Connection: keep-alive",
                                 "-o", tmp / "a", base + "/index.html", "-o", tmp / "b",
                                 base + "/missing.html", "-o", tmp / "c", base + "/index.html"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(support::read_file(tmp / "a"), Index());
    EXPECT_EQ(support::read_file(tmp / "b"), kBody404);
    EXPECT_EQ(support::read_file(tmp / "c"), Index());
    EXPECT_NE(run.err.find("Re-using existing connection"), std::string::npos) << run.err;
    ASSERT_TRUE(server_.WaitForLog("quit, UserCount:0", 10s, from));
    // One connection only: one client came in, and three requests were read.
    const std::string log = server_.Log().substr(from);
    EXPECT_EQ(support::count_of(log, "] in!"), 1u) << log;
    EXPECT_EQ(support::count_of(log, "read sussess"), 3u) << log;
}

TEST_F(ServeTest, RequestSplitAcrossWritesIsAnsweredOnce) {
    const int fd = Connect();
    const std::string request = Get("/index.html");
    const size_t cuts[] = {1, 5, request.find('\r') + 1, request.size() - 1};
    size_t at = 0;
    for (size_t cut : cuts) {
        ASSERT_TRUE(support::send_all(fd, request.substr(at, cut - at)));
        at = cut;
        // Nothing may come back before the request is complete.
        EXPECT_EQ(support::recv_for(fd, 200ms), "");
    }
    ASSERT_TRUE(support::send_all(fd, request.substr(at)));
    EXPECT_EQ(support::recv_for(fd, 5s), Response("200 OK", Index(), false));
    close(fd);
}

TEST_F(ServeTest, PipelinedSecondRequestIsDiscarded) {
    const int fd = Connect();
    const std::string ok = Response("200 OK", Index(), true);
    ASSERT_TRUE(support::send_all(fd, Get("/index.html", true) + Get("/missing.html", true)));
    EXPECT_EQ(support::recv_for(fd, 5s, ok.size()), ok);
    EXPECT_EQ(support::recv_for(fd, 300ms), "");
    // The connection is still usable.
    ASSERT_TRUE(support::send_all(fd, Get("/missing.html", true)));
    EXPECT_EQ(support::recv_for(fd, 5s, 143), Response("404 Not Found", kBody404, true));
    close(fd);
}

TEST_F(ServeTest, MalformedLineEndIsNeverAnswered) {
    const int fd = Connect();
    ASSERT_TRUE(support::send_all(fd, "GET /index.html HTTP/1.1\n\r\n"));
    EXPECT_EQ(support::recv_for(fd, 500ms), "");
    ASSERT_TRUE(support::send_all(fd, "\r\n\r\n"));
    EXPECT_EQ(support::recv_for(fd, 500ms), "");
    close(fd);
}

TEST_F(ServeTest, ImpossibleContentLengthIsRefusedAtOnce) {
    for (const char* length : {"-1", "4096", "2147483647"}) {
        SCOPED_TRACE(length);
        const std::string request =
            std::string("GET /index.html HTTP/1.1\r\nContent-Length: ") + length + "\r\n\r\n";
        EXPECT_EQ(Exchange(request), Response("400 Bad Request", kBody400, false));
    }
    EXPECT_EQ(Exchange("GET /index.html HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde"),
              Response("200 OK", Index(), false));
}

TEST_F(ServeTest, ManyClientsAtOnceGetExactBytes) {
    const size_t from = server_.Log().size();
    constexpr int kClients = 16;
    constexpr int kRequests = 25;
    const std::string ok = Response("200 OK", Index(), true);
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            const int fd = support::connect_loopback(server_.port());
            if (fd < 0) return;
            for (int r = 0; r < kRequests; ++r) {
                if (!support::send_all(fd, Get("/index.html", true))) break;
                if (support::recv_for(fd, 10s, ok.size()) != ok) break;
                good.fetch_add(1);
            }
            close(fd);
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(good.load(), kClients * kRequests);
    EXPECT_TRUE(server_.WaitForLog("quit, UserCount:0", 10s, from));
}

// The state letter of each of the process's threads and the CPU ticks it has
// used, from /proc.
struct ThreadsView {
    std::string states;
    long long ticks = 0;
};

ThreadsView ViewThreads(pid_t pid) {
    ThreadsView view;
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
        const std::string stat = support::read_file(t.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;
        view.states += stat[close + 2];
        // After the state come 10 fields, then utime and stime.
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        for (int i = 0; i < 11; ++i) rest >> field;
        long long utime = 0, stime = 0;
        rest >> utime >> stime;
        view.ticks += utime + stime;
    }
    return view;
}

TEST_F(ServeTest, IdleServerSleepsAfterABusySpell) {
    const pid_t pid = server_.proc().pid();
    const size_t from = server_.Log().size();
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&] {
            const int fd = support::connect_loopback(server_.port());
            if (fd < 0) return;
            for (int r = 0; r < 200; ++r) {
                if (!support::send_all(fd, Get("/index.html", true))) break;
                if (support::recv_for(fd, 10s, Response("200 OK", Index(), true).size()).empty())
                    break;
            }
            close(fd);
        });
    }
    for (auto& t : clients) t.join();
    ASSERT_TRUE(server_.WaitForLog("quit, UserCount:0", 10s, from));

    // Workers that looked for more work, and the log writer, go to sleep.
    EXPECT_TRUE(support::wait_until([&] {
        const std::string states = ViewThreads(pid).states;
        return !states.empty() && states.find_first_not_of('S') == std::string::npos;
    })) << ViewThreads(pid).states;
    // A thread that kept looking would burn its 100 ticks a second; the
    // loop's alarm costs next to nothing.
    const long long before = ViewThreads(pid).ticks;
    std::this_thread::sleep_for(1s);
    EXPECT_LE(ViewThreads(pid).ticks - before, 5);
}

TEST_F(ServeTest, TestClientIsSeenByTheServer) {
    const size_t from = server_.Log().size();
    ProgramRun run = RunProgram({CLIENT_BIN, "127.0.0.1", std::to_string(server_.port())});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "连接中\n");
    // The six bytes never make a request line; the client's leaving ends it,
    // whether its bytes and its end arrive in one event or in two.
    ASSERT_TRUE(server_.WaitForLog("quit, UserCount:0", 10s, from));
    const std::string log = server_.Log().substr(from);
    EXPECT_NE(log.find("(127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find(") in, userCount:1"), std::string::npos) << log;
    EXPECT_EQ(server_.Out().find("got 1 http line: aaaaaa"), std::string::npos);
}

TEST_F(ServeTest, SigtermWithOpenConnectionsExitsZeroAndKeepsTheLog) {
    std::vector<int> open;
    for (int i = 0; i < 3; ++i) open.push_back(Connect());
    ASSERT_TRUE(support::wait_until(
        [&] { return server_.Log().find("userCount:3") != std::string::npos; }));
    EXPECT_TRUE(support::exited_with(server_.Stop(), 0)) << server_.Err();
    const std::string log = server_.Log();
    EXPECT_NE(log.find("userCount:3"), std::string::npos);
    EXPECT_EQ(log.back(), '\n');
    for (int fd : open) {
        // The process is gone, so every connection ends.
        EXPECT_EQ(support::recv_for(fd, 2s), "");
        close(fd);
    }
    // TearDown stops it again: start a fresh one so that stays meaningful.
    server_.Start();
}

TEST_F(ServeTest, HeadlessChromiumLoadsIndexAndALinkedPage) {
    const std::string index = Index();
    std::string linked;
    for (const auto& href : support::all_between(index, "href=\"", "\"")) {
        if (href != "index.html" && href.find('/') == std::string::npos) {
            linked = href;
            break;
        }
    }
    ASSERT_FALSE(linked.empty()) << "index.html links to no other page";
    const std::string page = support::read_file(kDocRoot + "/" + linked);
    const auto headings = support::all_between(page, "<h1>", "</h1>");
    ASSERT_EQ(headings.size(), 1u) << linked;

    const std::string base = "http://127.0.0.1:" + std::to_string(server_.port()) + "/";
    for (const auto& [name, expect] : std::vector<std::pair<std::string, std::string>>{
             {"index.html", "href=\"" + linked}, {linked, headings[0]}}) {
        SCOPED_TRACE(name);
        support::TempDir profile;
        std::vector<std::string> argv{"chromium",
                                      "--headless",
                                      "--disable-gpu",
                                      "--disable-quic",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--user-data-dir=" + profile.path(),
                                      "--dump-dom",
                                      base + name};
        if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
        ProgramRun run = RunProgram(argv, 90s);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(expect), std::string::npos) << run.out;
    }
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
        ASSERT_TRUE(support::wait_until(
            [&] { return server.Log().find(count) != std::string::npos || failures() > 0; }));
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
    ASSERT_TRUE(support::send_all(first, Get("/index.html")));
    EXPECT_EQ(support::recv_for(first, 5s),
              Response("500 Internal Error",
                       "There was an unusual problem serving the requested file.\n", false));

    // Once some leave, the waiting clients are taken in and served.
    for (size_t i = 1; i < 6; ++i) close(clients[i]);
    for (size_t i = accepted; i < clients.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(support::send_all(clients[i], Get("/index.html")));
        EXPECT_EQ(support::recv_for(clients[i], 10s), Response("200 OK", Index(), false));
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
        ASSERT_TRUE(support::send_all(clients[i], Get("/index.html")));
        EXPECT_EQ(support::recv_for(clients[i], 10s), Response("200 OK", Index(), false));
    }
    for (int fd : clients) close(fd);
    EXPECT_TRUE(support::exited_with(server.Stop(), 0)) << server.Err();
}
