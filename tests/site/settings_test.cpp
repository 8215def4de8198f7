// The site build's start-up settings and its stop, end to end on the real
// server: `--check`, the strict port, SERVER_ROOT, SERVER_LISTEN (IPv4, IPv6
// and both on one port), sockets passed by a service manager, and a stop
// that lets the clients in flight finish within its bound.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/site/site_fixture.h"

namespace site_test {
namespace {

const std::string kBadPort = " is not a port number from 1024 to 65535\n";

// A listening socket of the test's own on 127.0.0.1, and its port.
int own_listener(int* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

// The server run to its end with `env` (NAME=VALUE) in a fresh folder.
struct Outcome {
    ProgramRun run;
    bool made_log;
};
Outcome run_server(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    support::TempDir cwd;
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(SERVER_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome o{RunProgram(argv, std::chrono::seconds(20), cwd.path()), false};
    o.made_log = support::file_exists(cwd / "log");
    return o;
}

// A folder that others may pass, to serve from.
struct OpenFolder {
    support::TempDir dir;
    OpenFolder() { chmod(dir.path().c_str(), 0755); }
};

// One request on `fd` (sent whole), its response read whole.
RawResponse ask(int fd, const std::string& request) {
    if (!support::send_all(fd, request)) return {};
    std::string got;
    for (int i = 0; i < 1000; ++i) {
        const RawResponse r = ParseResponse(got);
        const std::string length = r.Header("content-length");
        if (r.status != 0 && !length.empty() && r.body.size() >= std::stoul(length)) return r;
        const std::string more = support::recv_for(fd, std::chrono::seconds(5), 65536);
        if (more.empty()) break;
        got += more;
    }
    return ParseResponse(got);
}

// Everything until the peer's close, and how it ended: true for an orderly
// close (a FIN), false for a reset or a peer still open at the deadline.
bool read_to_close(int fd, std::string* got, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0) return errno == EINTR;
        got->append(buf, static_cast<size_t>(n));
    }
    return false;
}

// True when a GET on `fd` (connected, or -1) is answered with a status.
bool answers(int fd) {
    if (fd < 0) return false;
    const RawResponse r = ask(fd, Request("/index.html"));
    close(fd);
    return r.status != 0;
}

TEST(SiteCheckTest, ReportsEveryWrongSettingOnceAndBindsNothing) {
    int port = 0;
    // Held by the test all along: a check that tried to bind would fail.
    const int busy = own_listener(&port);
    ASSERT_GE(busy, 0);
    const std::string p = std::to_string(port);
    OpenFolder root;
    support::TempDir closed;
    chmod(closed.path().c_str(), 0700);
    support::write_file(root.dir / "file", "x");
    const std::string usage = std::string("usage: ") + SERVER_BIN + " [--check] PORT\n";
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"a good port", {"--check", p}, {}, 0, ""},
        {"every setting good",
         {"--check", p},
         {"SERVER_ROOT=" + root.dir.path() + "/", "SERVER_LISTEN=127.0.0.1:" + p + ",[::1]:" + p,
          "SERVER_LOOPS=4", "SERVER_DRAIN_SECONDS=0"},
         0,
         ""},
        {"empty settings are unset ones",
         {"--check", p},
         {"SERVER_ROOT=", "SERVER_LISTEN=", "SERVER_DRAIN_SECONDS="},
         0,
         ""},
        {"letters behind the digits",
         {"--check", "8080abc"},
         {},
         1,
         "server: PORT 8080abc" + kBadPort},
        {"two ports in one", {"--check", "8080 8081"}, {}, 1, "server: PORT 8080 8081" + kBadPort},
        {"a number that wraps to 8080",
         {"--check", "4294975376"},
         {},
         1,
         "server: PORT 4294975376" + kBadPort},
        {"below the range", {"--check", "1023"}, {}, 1, "server: PORT 1023" + kBadPort},
        {"above the range", {"--check", "65536"}, {}, 1, "server: PORT 65536" + kBadPort},
        {"a sign", {"--check", "+8080"}, {}, 1, "server: PORT +8080" + kBadPort},
        {"empty", {"--check", ""}, {}, 1, "server: PORT " + kBadPort},
        {"no port", {"--check"}, {}, 1, usage},
        {"two ports", {"--check", p, p}, {}, 1, usage},
        {"a bad loop count",
         {"--check", p},
         {"SERVER_LOOPS=lots"},
         1,
         "server: SERVER_LOOPS=lots is not a number of loops (1 to 256, or empty for one a CPU)\n"},
        {"a relative root",
         {"--check", p},
         {"SERVER_ROOT=resources"},
         1,
         "server: SERVER_ROOT=resources is not an absolute path\n"},
        {"a missing root",
         {"--check", p},
         {"SERVER_ROOT=" + root.dir / "missing"},
         1,
         "server: SERVER_ROOT=" + root.dir / "missing" +
             " cannot be opened: No such file or directory\n"},
        {"a root that is a file",
         {"--check", p},
         {"SERVER_ROOT=" + root.dir / "file"},
         1,
         "server: SERVER_ROOT=" + root.dir / "file" + " cannot be opened: Not a directory\n"},
        {"a root closed to others",
         {"--check", p},
         {"SERVER_ROOT=" + closed.path()},
         1,
         "server: SERVER_ROOT=" + closed.path() +
             " is not open to others (it needs o+x, as every folder served from)\n"},
        {"a bad drain bound",
         {"--check", p},
         {"SERVER_DRAIN_SECONDS=3601"},
         1,
         "server: SERVER_DRAIN_SECONDS=3601 is not a number of seconds (0 to 3600)\n"},
        {"two wrong settings, each named once",
         {"--check", "80"},
         {"SERVER_ROOT=www"},
         1,
         "server: PORT 80" + kBadPort + "server: SERVER_ROOT=www is not an absolute path\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run_server(c.args, c.env);
        EXPECT_EQ(o.run.status, c.status);
        EXPECT_EQ(o.run.err, c.err);
        EXPECT_FALSE(o.made_log);
    }
    close(busy);
}

TEST(SiteCheckTest, RefusesMalformedListenLists) {
    const char* lists[] = {
        "localhost:8080", "127.0.0.1",        "127.0.0.1:80",         "[::1]:99999",
        "::1:8080",       "[127.0.0.1]:8080", "127.0.0.1:8080,",      ",8080",
        "1.2.3.4:8080x",  "[::1]8080",        "127.0.0.1:4294975376", "8080 8081"};
    for (const char* list : lists) {
        SCOPED_TRACE(list);
        const Outcome o = run_server({"--check", "8080"}, {std::string("SERVER_LISTEN=") + list});
        EXPECT_EQ(o.run.status, 1);
        EXPECT_EQ(o.run.err.rfind(std::string("server: SERVER_LISTEN=") + list + ": '", 0), 0u)
            << o.run.err;
        EXPECT_NE(o.run.err.find("is not ADDRESS:PORT, [IPv6]:PORT or PORT with a port from "
                                 "1024 to 65535\n"),
                  std::string::npos)
            << o.run.err;
        EXPECT_FALSE(o.made_log);
    }
}

// A start refuses what the check refuses, in the same words, before any log.
TEST(SiteStartSettingsTest, AStartRefusesWhatTheCheckRefuses) {
    OpenFolder root;
    const std::string p = std::to_string(support::free_port());
    struct Case {
        std::string name;
        std::string port;
        std::vector<std::string> env;
        std::string err;
    };
    const Case cases[] = {
        {"a port with letters", "8080abc", {}, "server: PORT 8080abc" + kBadPort},
        {"a relative root",
         p,
         {"SERVER_ROOT=./www"},
         "server: SERVER_ROOT=./www is not an absolute path\n"},
        {"a missing root",
         p,
         {"SERVER_ROOT=" + root.dir / "gone"},
         "server: SERVER_ROOT=" + root.dir / "gone" +
             " cannot be opened: No such file or directory\n"},
        {"a bad list",
         p,
         {"SERVER_LISTEN=127.0.0.1:" + p + ",nowhere"},
         "server: SERVER_LISTEN=127.0.0.1:" + p +
             ",nowhere: 'nowhere' is not ADDRESS:PORT, [IPv6]:PORT or PORT with a port from "
             "1024 to 65535\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* loops : {"1", "15"}) {
            SCOPED_TRACE(loops);
            std::vector<std::string> env = c.env;
            env.push_back(std::string("SERVER_LOOPS=") + loops);
            const Outcome o = run_server({c.port}, env);
            EXPECT_EQ(o.run.status, 1);
            EXPECT_EQ(o.run.err, c.err);
            EXPECT_FALSE(o.made_log);
        }
    }
}

TEST(SiteRootTest, ServesTheRootChosenAtStart) {
    OpenFolder root;
    support::write_file(root.dir / "hello.txt", "hello from the chosen root\n");
    TestSite site;
    SiteServer server;
    server.UseEnvironment({"SERVER_ROOT=" + root.dir.path()});
    server.Start();
    RawResponse r = ParseResponse(Exchange(server.port(), Request("/hello.txt")));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello from the chosen root\n");
    // The built-in root is not served beside it.
    r = ParseResponse(Exchange(server.port(), Request(site.base() + "index.html")));
    EXPECT_EQ(r.status, 404);
    server.StopAndCheck();
}

TEST(SiteListenTest, ServesEveryAddressListedAndNoOther) {
    const bool v6 = HaveIpv6Loopback();
    struct Case {
        std::string name;
        std::vector<std::string> env;
        bool ipv4;
        bool ipv6;
    };
    const Case cases[] = {
        {"unset: every IPv4 and IPv6 address", {}, true, true},
        {"a bare port: the same", {"SERVER_LISTEN={PORT}"}, true, true},
        {"IPv4 loopback alone", {"SERVER_LISTEN=127.0.0.1:{PORT}"}, true, false},
        {"IPv6 loopback alone", {"SERVER_LISTEN=[::1]:{PORT}"}, false, true},
        {"both loopbacks", {"SERVER_LISTEN=127.0.0.1:{PORT},[::1]:{PORT}"}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.ipv4 && !v6) continue;
        SiteServer server;
        server.UseEnvironment(c.env);
        if (!c.ipv4) server.UseHost("[::1]");
        server.Start();
        EXPECT_EQ(answers(support::connect_loopback(server.port())), c.ipv4);
        if (v6) {
            EXPECT_EQ(answers(ConnectIpv6Loopback(server.port())), c.ipv6);
        }
        server.StopAndCheck();
    }
    if (!v6) GTEST_SKIP() << "this machine has no ::1: the IPv6 rows were left out";
}

TEST(SiteActivationTest, ServesThePassedSocketsInsteadOfBinding) {
    const char* activate = "/usr/bin/systemd-socket-activate";
    if (!support::file_exists(activate)) GTEST_SKIP() << "systemd-socket-activate is missing";
    // Several loops sharing them are tested with the other several-loop tests.
    const int port = support::free_port();
    const int other = support::free_port();
    support::TempDir dir;
    // It execs the server on the first connection, with the socket it holds
    // as descriptor 3 and only the variables given here.
    support::ChildProcess proc(
        {activate, "-l", "127.0.0.1:" + std::to_string(port), "-E",
         "SERVER_LISTEN=127.0.0.1:" + std::to_string(other), SERVER_BIN, std::to_string(port)},
        dir.path(), dir / "out", dir / "err");
    ASSERT_TRUE(support::wait_until(
        [&] { return support::read_file(dir / "err").find("Listening on") != std::string::npos; }));
    // The first connection, queued before the server ran, is answered too.
    for (int k = 0; k < 6; ++k) EXPECT_TRUE(answers(support::connect_loopback(port))) << k;
    const std::string err = support::read_file(dir / "err");
    EXPECT_NE(err.find("server: SERVER_LISTEN is ignored: the sockets the service manager "
                       "passed are served\n"),
              std::string::npos)
        << err;
    EXPECT_LT(support::connect_loopback(other), 0);
    proc.signal(SIGTERM);
    EXPECT_TRUE(support::exited_with(proc.wait_exit(std::chrono::seconds(20)), 0));
    EXPECT_EQ(support::read_file(dir / "err").find("Sanitizer"), std::string::npos);
}

TEST(SiteActivationTest, RefusesADescriptorThatIsNoListeningSocket) {
    // LISTEN_PID must be the server's own pid: the shell's, which exec keeps.
    const ProgramRun run =
        RunProgram({"/bin/bash", "-c",
                    "exec 3</dev/null; export LISTEN_PID=$$ LISTEN_FDS=1; exec \"$0\" " +
                        std::to_string(support::free_port()),
                    SERVER_BIN},
                   std::chrono::seconds(20));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "server: descriptor 3 of LISTEN_FDS is not a listening TCP socket\n");
}

// A file large enough that its answer is still on its way when the stop
// comes, whatever the socket buffers hold.
std::string big_file(TestSite& site) {
    std::string content;
    for (int i = 0; content.size() < (size_t{48} << 20); ++i) {
        content += "line " + std::to_string(i) + " of a long download\n";
    }
    support::write_file(site.path("big.txt"), content);
    return content;
}

TEST(SiteStopTest, AStopLetsTheClientsInFlightFinish) {
    TestSite site;
    const std::string big = big_file(site);
    SiteServer server;
    server.Start();

    // Kept alive and idle: closed at once, with a FIN.
    const int idle = support::connect_loopback(server.port());
    ASSERT_GE(idle, 0);
    const std::string keep =
        "GET " + site.base() + "index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(ask(idle, keep).status, 200);

    // A large answer on its way and a request pipelined behind it.
    const int pipelined = support::connect_loopback(server.port());
    ASSERT_GE(pipelined, 0);
    const std::string big_request =
        "GET " + site.base() + "big.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(support::send_all(pipelined, big_request + keep));
    std::string piped = support::recv_for(pipelined, std::chrono::seconds(5), 4096);
    ASSERT_EQ(piped.rfind("HTTP/1.1 200 ", 0), 0u);

    // A real client downloading at a bounded rate.
    support::TempDir out;
    support::ChildProcess curl({"curl", "-sS", "--max-time", "30", "--limit-rate", "16M", "-o",
                                out / "big.txt", server.Url(site.base() + "big.txt")},
                               out.path(), out / "curl.out", out / "curl.err");
    ASSERT_TRUE(support::wait_until([&] {
        return support::file_exists(out / "big.txt") &&
               std::filesystem::file_size(out / "big.txt") > 0;
    }));

    server.proc().signal(SIGTERM);

    std::string rest;
    EXPECT_TRUE(read_to_close(idle, &rest, std::chrono::seconds(5))) << "not closed, or reset";
    EXPECT_EQ(rest, "");
    close(idle);

    EXPECT_TRUE(read_to_close(pipelined, &piped, std::chrono::seconds(20))) << piped.size();
    close(pipelined);
    const RawResponse first = ParseResponse(piped);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.Header("connection"), "keep-alive");
    ASSERT_EQ(first.body.size(), big.size());
    EXPECT_TRUE(first.body == big);
    const RawResponse second = ParseResponse(piped.substr(piped.find("\r\n\r\n") + 4 + big.size()));
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.Header("connection"), "close");
    EXPECT_EQ(second.body, site.content("index.html"));

    EXPECT_TRUE(support::exited_with(curl.wait_exit(std::chrono::seconds(30)), 0))
        << support::read_file(out / "curl.err");
    EXPECT_TRUE(support::read_file(out / "big.txt") == big);
    server.StopAndCheck();
    EXPECT_NE(server.Log().find("========== Server stop =========="), std::string::npos);
}

TEST(SiteStopTest, ADrainEndsAtItsBound) {
    TestSite site;
    const std::string big = big_file(site);
    for (const char* seconds : {"0", "1"}) {
        SCOPED_TRACE(seconds);
        SiteServer server;
        server.UseEnvironment({std::string("SERVER_DRAIN_SECONDS=") + seconds});
        server.Start();
        // A client that never reads: its answer cannot finish.
        const int stalled = support::connect_loopback(server.port());
        ASSERT_GE(stalled, 0);
        ASSERT_TRUE(support::send_all(
            stalled, "GET " + site.base() + "big.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_EQ(support::recv_for(stalled, std::chrono::seconds(5), 12), "HTTP/1.1 200");
        server.proc().signal(SIGTERM);
        EXPECT_TRUE(support::exited_with(server.proc().wait_exit(std::chrono::seconds(10)), 0))
            << server.Err();
        std::string got;
        read_to_close(stalled, &got, std::chrono::seconds(10));
        EXPECT_LT(got.size(), big.size());
        close(stalled);
    }
}

}  // namespace
}  // namespace site_test
