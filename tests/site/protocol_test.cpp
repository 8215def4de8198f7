// The site build's request framing on the wire, through raw sockets to the
// real server: pipelined requests answered in order, a body dropped, a
// connection kept by HTTP/1.1 and closed by HTTP/1.0, and a long head.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/site/site_fixture.h"

namespace site_test {
namespace {

// The responses at the front of `bytes`, each read by its Content-Length.
std::vector<RawResponse> SplitResponses(std::string bytes) {
    std::vector<RawResponse> out;
    while (!bytes.empty()) {
        const size_t end = bytes.find("\r\n\r\n");
        if (end == std::string::npos) break;
        RawResponse r = ParseResponse(bytes.substr(0, end + 4));
        const size_t length = std::strtoul(r.Header("content-length").c_str(), nullptr, 10);
        r.body = bytes.substr(end + 4, length);
        bytes.erase(0, end + 4 + length);
        out.push_back(r);
    }
    return out;
}

// How a read of a connection to its end came out.
struct Ending {
    std::string bytes;
    bool fin = false;    // the server's orderly end of stream
    bool reset = false;  // ECONNRESET: an answer may have been lost with it
};

// Reads `fd` until the server ends the stream or resets it, within `limit`.
Ending ReadToTheEnd(int fd, std::chrono::milliseconds limit) {
    Ending out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            out.bytes.append(buf, static_cast<size_t>(n));
            continue;
        }
        out.fin = n == 0;
        out.reset = n < 0 && errno == ECONNRESET;
        return out;
    }
}

class ProtocolTest : public ::testing::Test {
  protected:
    void SetUp() override { server_.Start(); }
    void TearDown() override { server_.StopAndCheck(); }

    std::string Get(const std::string& name, const std::string& headers = "") {
        return "GET " + site_.base() + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
    }

    TestSite site_;
    SiteServer server_;
};

TEST_F(ProtocolTest, PipelinedRequestsAreAnsweredInOrder) {
    const std::string body(50000, 'q');
    const std::string requests = Get("index.html") + Get("notes.txt", "Content-Length: 50000\r\n") +
                                 body + Get("sub/page.html", "Connection: close\r\n");
    const std::vector<RawResponse> got = SplitResponses(Exchange(server_.port(), requests));
    ASSERT_EQ(got.size(), 3u);
    const char* names[] = {"index.html", "notes.txt", "sub/page.html"};
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(got[i].status, 200);
        EXPECT_TRUE(got[i].body == site_.content(names[i]));
    }
    EXPECT_TRUE(server_.WaitForAccess(site_.base() + "sub/page.html"));
}

TEST_F(ProtocolTest, Http11IsKeptWithoutAConnectionHeaderAndHttp10IsClosed) {
    const int fd = support::connect_loopback(server_.port());
    ASSERT_GE(fd, 0);
    const std::string notes = site_.content("notes.txt");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(support::send_all(fd, Get("notes.txt")));
        const std::string got = support::recv_for(fd, 1s);
        // Still open: the read ends by its limit, with the whole response.
        const std::vector<RawResponse> answers = SplitResponses(got);
        ASSERT_EQ(answers.size(), 1u) << got;
        EXPECT_EQ(answers[0].status, 200);
        EXPECT_EQ(answers[0].body, notes);
    }
    close(fd);

    const auto start = std::chrono::steady_clock::now();
    const std::string closed =
        Exchange(server_.port(), "GET " + site_.base() + "notes.txt HTTP/1.0\r\n\r\n", 10s);
    // Ended by the server, long before the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    const std::vector<RawResponse> answers = SplitResponses(closed);
    ASSERT_EQ(answers.size(), 1u) << closed;
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].body, notes);
}

TEST_F(ProtocolTest, HeadOfSevenKiBIsAnswered) {
    const std::string cookie = "Cookie: c=" + std::string(7000, 'c') + "\r\n";
    const std::vector<RawResponse> got = SplitResponses(
        Exchange(server_.port(), Get("notes.txt", cookie + "Connection: close\r\n")));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 200);
    EXPECT_EQ(got[0].body, site_.content("notes.txt"));
}

TEST_F(ProtocolTest, HostEmptyLinesAndTheCaseOfMethods) {
    struct Case {
        const char* name;
        std::string requests;
        std::vector<int> statuses;
    };
    const std::string target = site_.base() + "notes.txt";
    const std::string close = "Connection: close\r\n";
    const Case cases[] = {
        {"no host", "GET " + target + " HTTP/1.1\r\n" + close + "\r\n", {400}},
        {"two hosts", "GET " + target + " HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {400}},
        {"an empty line first", "\r\n" + Get("notes.txt", close), {200}},
        {"an empty line between two",
         Get("notes.txt") + "\r\n" + Get("notes.txt", close),
         {200, 200}},
        {"get in lower case", "get " + target + " HTTP/1.1\r\nHost: h\r\n" + close + "\r\n", {405}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<RawResponse> got = SplitResponses(Exchange(server_.port(), c.requests));
        ASSERT_EQ(got.size(), c.statuses.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].status, c.statuses[i]);
    }
}

// Scripted clients send their requests and shut their sending side down at
// once (`nc -N`, socat, health checks): every complete request before the
// half-close is answered, then the stream ends, never with a reset.
TEST_F(ProtocolTest, RequestsBeforeAHalfCloseAreAnsweredAndTheStreamEnds) {
    struct Case {
        const char* name;
        std::string requests;
        std::vector<std::string> bodies;
    };
    const std::string notes = site_.content("notes.txt");
    const Case cases[] = {
        {"HTTP/1.0", "GET " + site_.base() + "notes.txt HTTP/1.0\r\n\r\n", {notes}},
        {"HTTP/1.1, kept alive", Get("notes.txt"), {notes}},
        {"three pipelined",
         Get("notes.txt") + Get("index.html") + Get("notes.txt"),
         {notes, site_.content("index.html"), notes}},
        // The download goes on after the client stopped sending.
        {"a file of 5 MiB", Get("big.bin"), {site_.content("big.bin")}},
        {"one answered, one cut short", Get("notes.txt") + "GET " + site_.base(), {notes}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The request and the half-close most often meet in one event;
        // every round must be answered alike.
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(round);
            const int fd = support::connect_loopback(server_.port());
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(support::send_all(fd, c.requests));
            ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
            const Ending end = ReadToTheEnd(fd, 10s);
            close(fd);
            EXPECT_TRUE(end.fin);
            EXPECT_FALSE(end.reset);
            const std::vector<RawResponse> got = SplitResponses(end.bytes);
            ASSERT_EQ(got.size(), c.bodies.size()) << end.bytes.substr(0, 200);
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].status, 200);
                EXPECT_TRUE(got[i].body == c.bodies[i]) << "answer " << i;
            }
        }
    }
}

// A body the client holds back until asked for is never asked for: the
// answer comes without it, says the connection ends, and whatever the
// client sends afterwards is read away, so the end is a FIN.
TEST_F(ProtocolTest, ExpectContinueIsAnsweredBeforeTheBody) {
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        int status;
    };
    const Case cases[] = {
        {"a method not served", "PUT", "notes.txt", 405},
        {"a missing file", "GET", "missing.txt", 404},
        {"a file", "GET", "notes.txt", 200},
    };
    const std::string body(500000, 'u');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = support::connect_loopback(server_.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(support::send_all(fd, c.method + " " + site_.base() + c.target +
                                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                              "Expect: 100-continue\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n"));
        // Nothing of the body is sent until the answer is in.
        const std::string answer = support::recv_for(fd, 10s, 12);
        ASSERT_EQ(answer, "HTTP/1.1 " + std::to_string(c.status)) << answer;
        // The body after all, as a client that does not wait would send it.
        ASSERT_TRUE(support::send_all(fd, body));
        const Ending end = ReadToTheEnd(fd, 10s);
        close(fd);
        EXPECT_TRUE(end.fin);
        EXPECT_FALSE(end.reset);
        const std::vector<RawResponse> got = SplitResponses(answer + end.bytes);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].Header("connection"), "close");
    }

    // curl waits up to the timeout for a 100 before it sends the body: the
    // answer must come first, and curl then sends none of it.
    support::TempDir dir;
    support::write_file(dir / "upload.bin", body);
    const ProgramRun run =
        RunProgram({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_upload}",
                    "--expect100-timeout", "60", "--max-time", "30", "-H", "Expect: 100-continue",
                    "-T", dir / "upload.bin", server_.Url(site_.base() + "notes.txt")},
                   60s);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "405 0") << run.err;
}

}  // namespace
}  // namespace site_test
