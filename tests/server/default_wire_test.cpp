// End-to-end tests of the default build on the wire and with real clients:
// its exact bytes, its closes and its log lines.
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

// Starts a real server process for each test, drives it over loopback sockets or through curl, the
// test client and Chromium, and compares what comes back with the files under the document root.
// Exchange suits requests whose answer ends with a close. On a kept-alive connection no end of
// stream marks the end of an answer, so those tests pass recv_for the expected byte count. Where
// log lines are counted, the log's size is noted first and the last client's quit line is awaited.
// The fixture's stop is a check too: exit code 0 and no sanitizer report.
const std::string kDocRoot = DOC_ROOT_DIR;

// These texts must match the server's bodies byte for byte, final newline included, because whole
// responses are compared.
const std::string kBody400 =
    "Your request has bad syntax or is inherently impossible to satisfy.\n";
const std::string kBody403 = "You do not have permission to get file from this server.\n";
const std::string kBody404 = "The requested file was not found on this server.\n";

std::string Index() { return support::read_file(kDocRoot + "/index.html"); }

// Runs a program to its end in a fresh folder: its exit status (-1 when it
// did not end in time) and what it wrote on each stream.
struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// The output files are read before dir goes out of scope. Locals are destroyed in reverse order,
// so proc goes before the folder it runs in.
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

}  // namespace

class ServeTest : public ::testing::Test {
  protected:
    void SetUp() override { server_.Start(); }
    void TearDown() override {
        // The server is stopped before its standard error is searched, since a leak report is
        // printed only as the process exits.
        EXPECT_TRUE(support::exited_with(server_.Stop(), 0)) << server_.Err();
        // A sanitizer report names itself on standard error.
        const std::string err = server_.Err();
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        // The undefined behaviour sanitizer by default prints "runtime error:" lines without its
        // own name and lets the program go on to exit with 0, so neither check above would notice
        // it.
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    }

    int Connect() {
        const int fd = support::connect_loopback(server_.port());
        // An ASSERT macro returns void and can't be used in a function that returns a value. A
        // failed connect is therefore recorded here and the test goes on with a negative
        // descriptor.
        EXPECT_GE(fd, 0);
        return fd;
    }

    // One request on a fresh connection; everything until the server closes.
    std::string Exchange(const std::string& request) {
        const int fd = Connect();
        EXPECT_TRUE(support::send_all(fd, request));
        // Without a byte count the read goes on to the end of the stream, so a request sent
        // through here should not ask for keep-alive, or the wait lasts the whole 5 seconds.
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
    // The query string is not split off: "/index.html?v=2" is looked up as a file name and gives
    // 404. A ".." is refused with 403 even where the path would lead back to an existing file.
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
        // --path-as-is stops curl from folding "/index.html/../index.html" into "/index.html"
        // before sending, which would turn the expected 403 into a 200. The body goes to a file,
        // so standard output holds just the status code. Without -f, curl exits with 0 on a 404
        // too.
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
    // A fixed size, independent of the Response helper: the body is 49 bytes with its newline,
    // which leaves 89 for the status line, the headers and the blank line.
    EXPECT_EQ(Exchange(Get("/missing.html")).size(), 138u);
    EXPECT_EQ(Exchange("POST /index.html HTTP/1.1\r\n\r\n"),
              Response("400 Bad Request", kBody400, false));
    EXPECT_EQ(Exchange(Get("/..")), Response("403 Forbidden", kBody403, false));
    EXPECT_EQ(Exchange(Get("/index.html")), Response("200 OK", Index(), false));
}

TEST_F(ServeTest, ServedFileStaysMappedForTheNextResponse) {
    const std::string maps = "/proc/" + std::to_string(server_.proc().pid()) + "/maps";
    const std::string file = kDocRoot + "/about.html";
    // Checked before the first request, so that finding the file later proves the request mapped
    // it. The kernel lists resolved paths, so the document root must be spelled without symbolic
    // links for the later search to match.
    EXPECT_EQ(support::read_file(maps).find(file), std::string::npos);
    const std::string ok = Response("200 OK", support::read_file(file), false);
    EXPECT_EQ(Exchange(Get("/about.html")), ok);
    // Sent and closed, the response is over; its mapping is kept.
    EXPECT_NE(support::read_file(maps).find(file), std::string::npos);
    // The second answer comes while the mapping is still held, and must be the same bytes.
    EXPECT_EQ(Exchange(Get("/about.html")), ok);
}

TEST_F(ServeTest, KeptAliveConnectionAnswersEveryRequest) {
    const int fd = Connect();
    const std::string ok = Response("200 OK", Index(), true);
    const std::string missing = Response("404 Not Found", kBody404, true);
    // Five bytes more than the closing form's 138, as "keep-alive" is five letters longer than
    // "close". An error answer does not end a kept-alive connection, which the loop below relies
    // on.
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
    // The header is added by hand because curl does not send it by default over HTTP/1.1, and this
    // server closes after a request that lacks it. The verbose output on standard error carries
    // the reuse message searched for below.
    ProgramRun run = RunProgram({"curl", "-sv", "--max-time", "10", "-H", "Connection: keep-alive",
                                 "-o", tmp / "a", base + "/index.html", "-o", tmp / "b",
                                 base + "/missing.html", "-o", tmp / "c", base + "/index.html"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(support::read_file(tmp / "a"), Index());
    EXPECT_EQ(support::read_file(tmp / "b"), kBody404);
    EXPECT_EQ(support::read_file(tmp / "c"), Index());
    EXPECT_NE(run.err.find("Re-using existing connection"), std::string::npos) << run.err;
    // Waiting for the client's leaving makes the counts below final; reading the log sooner could
    // miss a line still to be written.
    ASSERT_TRUE(server_.WaitForLog("quit, UserCount:0", 10s, from));
    // One connection only: one client came in, and three requests were read.
    const std::string log = server_.Log().substr(from);
    EXPECT_EQ(support::count_of(log, "] in!"), 1u) << log;
    EXPECT_EQ(support::count_of(log, "read sussess"), 3u) << log;
}

TEST_F(ServeTest, RequestSplitAcrossWritesIsAnsweredOnce) {
    const int fd = Connect();
    const std::string request = Get("/index.html");
    // The cuts fall after the first byte, after the fifth, between the first \r and its \n, and
    // before the last byte. They must ascend: cut - at is unsigned, so a smaller cut would wrap
    // round and send the whole rest.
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
    // Both requests go out in one send, so the second can already be in the server's buffer while
    // the first is being answered.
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
    // The line feed stands before the \r, so the request line does not end in \r\n. The
    // well-formed line ends sent afterwards do not rescue it.
    ASSERT_TRUE(support::send_all(fd, "GET /index.html HTTP/1.1\n\r\n"));
    EXPECT_EQ(support::recv_for(fd, 500ms), "");
    ASSERT_TRUE(support::send_all(fd, "\r\n\r\n"));
    EXPECT_EQ(support::recv_for(fd, 500ms), "");
    close(fd);
}

TEST_F(ServeTest, ImpossibleContentLengthIsRefusedAtOnce) {
    // No body is sent, so an answer shows that the server refuses on the header alone instead of
    // waiting for the bytes. 2147483647 is the largest signed 32-bit int: adding any positive
    // offset to it in that type would overflow.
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
                // A client stops at its first wrong answer and loses its remaining rounds as well:
                // a mismatch at r = 10 leaves that client with 10 of 25, so the total is 385
                // instead of 400.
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
        // The thread name stands in brackets and may itself hold spaces or brackets, so the last
        // ')' is the one that ends it. In "7 (a) b) S 1" the state is two places after that.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;
        view.states += stat[close + 2];
        // After the state come 10 fields, then utime and stime.
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        // Eleven reads, not ten, because the text starts at the state letter itself; the next two
        // numbers are then utime and stime.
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
                // Any non-empty answer will do here, since the aim is load: 8 clients with up to
                // 200 requests each, 1600 in all.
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
        // An empty string has no letter other than 'S' either, so without the first test a process
        // that is gone would pass as asleep.
        return !states.empty() && states.find_first_not_of('S') == std::string::npos;
    })) << ViewThreads(pid).states;
    // A thread that kept looking would burn its 100 ticks a second; the
    // loop's alarm costs next to nothing.
    const long long before = ViewThreads(pid).ticks;
    std::this_thread::sleep_for(1s);
    // The ticks of all threads are added together, so five of them allow about 50 ms of CPU for
    // the whole process in that second.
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
    // A connect succeeds once the kernel has queued the connection, before the server accepts it.
    // Without this wait the stop could arrive while fewer than three clients are open.
    ASSERT_TRUE(support::wait_until(
        [&] { return server_.Log().find("userCount:3") != std::string::npos; }));
    EXPECT_TRUE(support::exited_with(server_.Stop(), 0)) << server_.Err();
    const std::string log = server_.Log();
    EXPECT_NE(log.find("userCount:3"), std::string::npos);
    // A final newline shows that the last log line was written whole before the exit.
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
        // Skipping targets with a slash leaves out full web addresses and other folders, so the
        // page can be read straight from the document root.
        if (href != "index.html" && href.find('/') == std::string::npos) {
            linked = href;
            break;
        }
    }
    ASSERT_FALSE(linked.empty()) << "index.html links to no other page";
    const std::string page = support::read_file(kDocRoot + "/" + linked);
    const auto headings = support::all_between(page, "<h1>", "</h1>");
    // With exactly one heading, headings[0] is sure to be the text that identifies the page.
    ASSERT_EQ(headings.size(), 1u) << linked;

    const std::string base = "http://127.0.0.1:" + std::to_string(server_.port()) + "/";
    for (const auto& [name, expect] : std::vector<std::pair<std::string, std::string>>{
             {"index.html", "href=\"" + linked}, {linked, headings[0]}}) {
        SCOPED_TRACE(name);
        support::TempDir profile;
        std::vector<std::string> argv = support::headless_chromium(profile.path());
        // Chromium prints the document as it stands after loading, so a match below shows that the
        // page was fetched and parsed by a real browser.
        argv.push_back("--dump-dom");
        argv.push_back(base + name);
        ProgramRun run = RunProgram(argv, 90s);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(expect), std::string::npos) << run.out;
    }
}
