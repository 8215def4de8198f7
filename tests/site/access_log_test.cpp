// The site build's access log with real clients: what curl sends shows in
// the combined line, a download the client cuts off is logged with the bytes
// it got, and goaccess reads the file as nginx's combined format.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/site/site_fixture.h"

namespace site_test {
namespace {

class AccessLogTest : public ::testing::Test {
  protected:
    void SetUp() override { server_.Start(); }
    void TearDown() override { server_.StopAndCheck(); }

    std::string Url(const std::string& name) const { return server_.Url(site_.base() + name); }

    // The one line whose request line is `request`, once it is written.
    AccessLine LineFor(const std::string& request) const {
        AccessLine found{};
        size_t count = 0;
        support::wait_until([&] {
            count = 0;
            for (const AccessLine& l : server_.AccessLines()) {
                if (l.request == request) {
                    found = l;
                    ++count;
                }
            }
            return count > 0;
        });
        EXPECT_EQ(count, 1u) << request << "\n" << server_.AccessLog();
        return found;
    }

    TestSite site_;
    SiteServer server_;
};

TEST_F(AccessLogTest, CurlRequestsShowInTheCombinedLine) {
    const std::string agent = "probe/1.0 (\"quoted\" \\ back)";
    const std::string referer = "http://ref.example/page?x=1";
    const time_t before = time(nullptr);
    ProgramRun run = RunProgram({"curl", "-sS", "-o", "/dev/null", "--max-time", "5", "-A", agent,
                                 "-e", referer, Url("index.html")},
                                30s);
    ASSERT_EQ(run.status, 0) << run.err;
    run = RunProgram({"curl", "-sS", "-o", "/dev/null", "--max-time", "5", "-I", "-H",
                      "User-Agent:", Url("notes.txt")},
                     30s);
    ASSERT_EQ(run.status, 0) << run.err;
    run = RunProgram(
        {"curl", "-sS", "-o", "/dev/null", "--max-time", "5", "--http1.0", Url("missing.html")},
        30s);
    ASSERT_EQ(run.status, 0) << run.err;
    const time_t after = time(nullptr);

    const AccessLine got = LineFor("GET " + site_.base() + "index.html HTTP/1.1");
    EXPECT_EQ(got.peer_ip, "127.0.0.1");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body_bytes, static_cast<long long>(site_.content("index.html").size()));
    EXPECT_EQ(got.referer, referer);
    // The quote and the backslash escaped, so the field ends at the next quote.
    EXPECT_EQ(got.user_agent, "probe/1.0 (\\x22quoted\\x22 \\x5c back)");
    EXPECT_GE(got.seconds, 0.0);
    EXPECT_LT(got.seconds, 5.0);
    // Local time with its offset, as nginx writes $time_local.
    std::tm stamp{};
    const char* end = strptime(got.time.c_str(), "%d/%b/%Y:%H:%M:%S %z", &stamp);
    ASSERT_NE(end, nullptr) << got.time;
    EXPECT_EQ(*end, '\0') << got.time;
    const time_t logged = timegm(&stamp) - stamp.tm_gmtoff;
    EXPECT_GE(logged, before);
    EXPECT_LE(logged, after);

    const AccessLine head = LineFor("HEAD " + site_.base() + "notes.txt HTTP/1.1");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body_bytes, 0);
    EXPECT_EQ(head.referer, "-");
    EXPECT_EQ(head.user_agent, "-");
    const AccessLine missing = LineFor("GET " + site_.base() + "missing.html HTTP/1.0");
    EXPECT_EQ(missing.status, 404);
    EXPECT_GT(missing.body_bytes, 0);
    EXPECT_EQ(missing.user_agent.rfind("curl/", 0), 0u) << missing.user_agent;

    // The dated log keeps the start and nothing of the requests.
    EXPECT_EQ(server_.Log().find(site_.base()), std::string::npos) << server_.Log();
    EXPECT_NE(server_.Log().find("========== Server start =========="), std::string::npos);
}

TEST_F(AccessLogTest, ADownloadCutOffIsLoggedWithTheBytesItGot) {
    const std::string& whole = site_.content("big.bin");
    const int fd = support::connect_loopback(server_.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(support::send_all(fd, Request(site_.base() + "big.bin")));
    const std::string got = support::recv_for(fd, 5s, 256 * 1024);
    ASSERT_EQ(got.size(), 256u * 1024);
    const size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    // A reset, as a client that gives up sends.
    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    close(fd);

    const AccessLine line = LineFor("GET " + site_.base() + "big.bin HTTP/1.1");
    EXPECT_EQ(line.status, 200);
    // At least what the client read; less than the file, since the rest
    // was never sent.
    EXPECT_GE(line.body_bytes, static_cast<long long>(got.size() - head - 4));
    EXPECT_LT(line.body_bytes, static_cast<long long>(whole.size()));
}

TEST_F(AccessLogTest, GoaccessReadsEveryLineAsCombined) {
    const std::string b = site_.base();
    const std::vector<std::string> requests = {
        Request(b + "index.html"),
        Request(b + "css/site.css", "GET",
                "Referer: http://127.0.0.1/\r\nUser-Agent: Mozilla/5.0\r\n"),
        Request(b + "img/dot.png", "HEAD"),
        Request(b + "missing.txt"),
        Request(b + "notes.txt", "POST", "Content-Length: 2\r\n") + "ab",
        Request(b + "notes.txt", "GET", "Range: bytes=0-3\r\n"),
        Request(b + "caf%C3%A9.html"),
        // What a scanner sends: no request at all, and TLS on the plain port.
        "GARBAGE\r\n\r\n",
        std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15),
        "GET /a\"b HTTP/1.1\r\nUser-Agent: x\"y\\z\r\nConnection: close\r\n\r\n",
    };
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        for (const std::string& r : requests) {
            ASSERT_FALSE(Exchange(server_.port(), r).empty()) << r;
        }
    }
    const size_t expected = requests.size() * kRounds;
    ASSERT_TRUE(support::wait_until([&] { return server_.AccessLines().size() == expected; }))
        << server_.AccessLog();
    // Every line written and the file closed before goaccess reads it.
    server_.StopAndCheck();

    support::TempDir out;
    const std::string report = out / "report.json";
    const ProgramRun run = RunProgram({"goaccess", server_.dir() / "log/access.log",
                                       "--log-format=COMBINED", "--no-global-config", "-o", report},
                                      60s);
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    const std::string json = support::read_file(report);
    // goaccess's COMBINED takes the fields up to the agent and skips what
    // follows, the request time here.
    for (const std::string& field : {"\"total_requests\": " + std::to_string(expected) + ",",
                                     "\"valid_requests\": " + std::to_string(expected) + ",",
                                     std::string("\"failed_requests\": 0,")}) {
        EXPECT_NE(json.find(field), std::string::npos) << field << "\n" << json.substr(0, 600);
    }
}

}  // namespace
}  // namespace site_test
