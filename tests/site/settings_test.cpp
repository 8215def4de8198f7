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

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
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
    const bool v6 = support::have_ipv6_loopback();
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

// How one answer on a connection ended, as an HTTP client judges it: an end
// of stream before any byte of the answer, on a kept-alive connection, is a
// close it resends after; an end inside the answer, or a reset, is a failure.
enum class Ending { answered, closed_before_any_byte, cut, reset, late };

struct Answer {
    Ending ending;
    RawResponse response;
};

// One answer framed by its Content-Length, read off `fd`.
Answer read_answer(int fd, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string got;
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        const RawResponse r = ParseResponse(got);
        if (r.status != 0 && r.Has("content-length") &&
            r.body.size() >= std::stoul(r.Header("content-length"))) {
            return {Ending::answered, r};
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            return {got.empty() ? Ending::closed_before_any_byte : Ending::cut, ParseResponse(got)};
        } else if (errno != EINTR) {
            return {Ending::reset, ParseResponse(got)};
        }
    }
    return {Ending::late, ParseResponse(got)};
}

std::string keep_alive_request(const TestSite& site) {
    return "GET " + site.base() + "index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

TEST(SiteStopTest, AClientAcceptedBeforeTheStopIsAnsweredWhenItsRequestComes) {
    TestSite site;
    SiteServer server;
    server.Start();
    const int early = support::connect_loopback(server.port());
    ASSERT_GE(early, 0);
    // Accepted in the order they connected: once this one is answered, the
    // early client has been accepted too, its request still to come.
    const int idle = support::connect_loopback(server.port());
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(support::send_all(idle, keep_alive_request(site)));
    ASSERT_EQ(read_answer(idle, std::chrono::seconds(5)).response.status, 200);

    server.proc().signal(SIGTERM);
    // The idle client's close shows that the drain has begun.
    std::string rest;
    EXPECT_TRUE(read_to_close(idle, &rest, std::chrono::seconds(5))) << "not closed, or reset";
    EXPECT_EQ(rest, "");
    close(idle);

    ASSERT_TRUE(support::send_all(early, keep_alive_request(site)));
    std::string got;
    EXPECT_TRUE(read_to_close(early, &got, std::chrono::seconds(5))) << got;
    close(early);
    const RawResponse r = ParseResponse(got);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_EQ(r.body, site.content("index.html"));
    EXPECT_TRUE(support::exited_with(server.proc().wait_exit(std::chrono::seconds(10)), 0))
        << server.Err();
}

TEST(SiteStopTest, IdleKeptAliveClientsAreClosedWithAFinNeverAReset) {
    TestSite site;
    const std::string keep = keep_alive_request(site);
    constexpr int CLIENTS = 16;
    // From at once to a few milliseconds after the signal: some requests
    // land before the drain looks at their client, some just after.
    for (const int delay_us : {0, 50, 100, 200, 400, 700, 1000, 2000, 4000}) {
        SCOPED_TRACE(delay_us);
        SiteServer server;
        server.Start();
        std::vector<int> fds;
        for (int i = 0; i < CLIENTS; ++i) {
            const int fd = support::connect_loopback(server.port());
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
            ASSERT_TRUE(support::send_all(fd, keep));
            ASSERT_EQ(read_answer(fd, std::chrono::seconds(5)).response.status, 200);
        }
        server.proc().signal(SIGTERM);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        // Every other client sends its next request now; of the rest, idle,
        // every other one sends it only after the FIN, as a client that
        // took the connection from its pool without looking would.
        std::vector<bool> sent(CLIENTS, false);
        for (int i = 1; i < CLIENTS; i += 2) sent[i] = support::send_all(fds[i], keep);
        std::vector<pollfd> late;
        for (int i = 0; i < CLIENTS; ++i) {
            SCOPED_TRACE(i);
            const Answer a = read_answer(fds[i], std::chrono::seconds(5));
            if (i % 2 == 0) {
                EXPECT_EQ(a.ending, Ending::closed_before_any_byte);
                if (i % 4 == 0) {
                    EXPECT_TRUE(support::send_all(fds[i], keep));
                    late.push_back(pollfd{fds[i], 0, 0});
                    continue;
                }
            } else {
                EXPECT_TRUE(sent[i]);
                EXPECT_TRUE(a.ending == Ending::answered ||
                            a.ending == Ending::closed_before_any_byte)
                    << static_cast<int>(a.ending) << " after " << a.response.bytes.size()
                    << " bytes";
                // Answered with Connection: close, or kept alive when it
                // came before the signal was seen; a clean close follows.
                if (a.ending == Ending::answered) {
                    EXPECT_EQ(a.response.body, site.content("index.html"));
                    std::string rest;
                    EXPECT_TRUE(read_to_close(fds[i], &rest, std::chrono::seconds(5)));
                    EXPECT_EQ(rest, "");
                }
            }
            close(fds[i]);
        }
        // A reset of the late requests would come back at once on loopback;
        // the server reads them away instead and waits for the close.
        poll(late.data(), late.size(), 300);
        for (pollfd& p : late) {
            poll(&p, 1, 0);
            EXPECT_EQ(p.revents & (POLLERR | POLLHUP), 0) << "reset";
            close(p.fd);
        }
        EXPECT_TRUE(support::exited_with(server.proc().wait_exit(std::chrono::seconds(10)), 0))
            << server.Err();
    }
}

// Clients of a server restarted under them on a socket that outlives it.
struct ProbeTally {
    std::atomic<int> fresh_sent{0};
    std::atomic<int> fresh_answered{0};
    std::atomic<int> fresh_failed{0};
    std::atomic<int> kept_answered{0};
    std::atomic<int> kept_closed{0};
    std::atomic<int> kept_failed{0};
};

// A connect-and-GET with Connection: close every 2 ms until `stop`.
void probe_fresh(int port, const std::string& target, size_t size, const std::atomic<bool>& stop,
                 ProbeTally* tally) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
        ++tally->fresh_sent;
        const int fd = support::connect_loopback(port);
        const Answer a = fd >= 0 && support::send_all(fd, Request(target))
                             ? read_answer(fd, std::chrono::seconds(15))
                             : Answer{Ending::reset, {}};
        if (fd >= 0) close(fd);
        const bool ok = a.ending == Ending::answered && a.response.status == 200 &&
                        a.response.body.size() == size;
        ++(ok ? tally->fresh_answered : tally->fresh_failed);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// GETs on a kept-alive connection until `stop`, the connection opened again
// after a clean close: an answer with Connection: close, or an end before
// any byte of the next answer once it has answered.
void probe_kept(int port, const std::string& request, size_t size, const std::atomic<bool>& stop,
                ProbeTally* tally) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int fd = -1;
    int answered = 0;
    while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
        if (fd < 0) {
            fd = support::connect_loopback(port);
            answered = 0;
            if (fd < 0) {
                ++tally->kept_failed;
                continue;
            }
        }
        const Answer a = support::send_all(fd, request) ? read_answer(fd, std::chrono::seconds(15))
                                                        : Answer{Ending::reset, {}};
        const bool ok = a.ending == Ending::answered && a.response.status == 200 &&
                        a.response.body.size() == size;
        const bool ended_cleanly = ok ? a.response.Header("connection") == "close"
                                      : a.ending == Ending::closed_before_any_byte && answered > 0;
        if (ok) {
            ++answered;
            ++tally->kept_answered;
        } else if (!ended_cleanly) {
            ++tally->kept_failed;
        }
        if (ended_cleanly) ++tally->kept_closed;
        if (!ok || ended_cleanly) {
            close(fd);
            fd = -1;
        }
    }
    if (fd >= 0) close(fd);
}

TEST(SiteActivationTest, ARestartOnThePassedSocketLosesNoRequest) {
    TestSite site;
    const std::string target = site.base() + "index.html";
    const size_t size = site.content("index.html").size();
    constexpr int RESTARTS = 20;
    constexpr int KEPT_CLIENTS = 16;
    // Held by the test as a service manager holds it, with room for every
    // connection that waits while no server accepts.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4096), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);

    support::TempDir dir;
    // LISTEN_PID must be the server's own pid: the shell's, which exec keeps.
    auto start = [&](int n) {
        const std::string folder = dir / std::to_string(n);
        std::filesystem::create_directory(folder);
        return std::make_unique<support::ChildProcess>(
            std::vector<std::string>{"/bin/sh", "-c",
                                     "export LISTEN_PID=$$ LISTEN_FDS=1; exec \"$0\" \"$@\"",
                                     SERVER_BIN, std::to_string(port)},
            folder, folder + "/out", folder + "/err", std::vector<int>{listener});
    };
    // The trace's line for an accepted client: the server is in its loop,
    // its signal handlers in place, as its readiness tells a service manager.
    auto serving = [&](int n) {
        return support::wait_until([&] {
            return support::read_file(dir / (std::to_string(n) + "/out")).find("LOG_iiiiiiii\n") !=
                   std::string::npos;
        });
    };
    auto server = start(0);
    ASSERT_TRUE(answers(support::connect_loopback(port)));
    ASSERT_TRUE(serving(0));

    ProbeTally tally;
    {
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        clients.emplace_back(probe_fresh, port, target, size, std::cref(stop), &tally);
        for (int i = 0; i < KEPT_CLIENTS; ++i) {
            clients.emplace_back(probe_kept, port, keep_alive_request(site), size, std::cref(stop),
                                 &tally);
        }
        // Each restart as a service manager makes it: the stop, its end, the
        // next start, while the clients keep coming.
        for (int restart = 1; restart <= RESTARTS; ++restart) {
            SCOPED_TRACE(restart);
            const int before = tally.fresh_answered.load();
            if (!support::wait_until([&] { return tally.fresh_answered.load() > before + 50; })) {
                ADD_FAILURE() << "the fresh clients were not answered";
                break;
            }
            server->signal(SIGTERM);
            EXPECT_TRUE(support::exited_with(server->wait_exit(std::chrono::seconds(20)), 0))
                << support::read_file(dir / (std::to_string(restart - 1) + "/err"));
            server = start(restart);
            EXPECT_TRUE(serving(restart));
        }
        const int before = tally.fresh_answered.load();
        EXPECT_TRUE(support::wait_until([&] { return tally.fresh_answered.load() > before + 50; }));
        stop = true;
        for (std::thread& t : clients) t.join();
    }
    server->signal(SIGTERM);
    EXPECT_TRUE(support::exited_with(server->wait_exit(std::chrono::seconds(20)), 0));
    close(listener);

    EXPECT_GT(tally.fresh_sent.load(), 0);
    EXPECT_EQ(tally.fresh_answered.load(), tally.fresh_sent.load());
    EXPECT_EQ(tally.fresh_failed.load(), 0);
    EXPECT_EQ(tally.kept_failed.load(), 0);
    // Every stop ended each kept-alive connection, cleanly.
    EXPECT_GE(tally.kept_closed.load(), RESTARTS * KEPT_CLIENTS);
    EXPECT_GT(tally.kept_answered.load(), 0);
    for (int n = 0; n <= RESTARTS; ++n) {
        const std::string err = support::read_file(dir / (std::to_string(n) + "/err"));
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace site_test
