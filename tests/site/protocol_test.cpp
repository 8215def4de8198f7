// The site build's request framing on the wire, through raw sockets to the
// real server: pipelined requests answered in order, a body dropped, a
// connection kept by HTTP/1.1 and closed by HTTP/1.0, and a long head.
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace
}  // namespace site_test
