// The site build's record on a real socket: pipelined requests answered in
// order, a body dropped across reads, persistence by version, the requests
// it refuses and closes after, and one access line per response.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/request_block.h"
#include "tests/http/conn_fixture.h"

namespace conn_test {
namespace {

static_assert(SITE_PROFILE, "registered for the site build only");

// Input, edge-triggered and one-shot; no half-close watched.
constexpr unsigned ARMED_IN = 0xC0000001;

// One response cut off the front of `bytes`: its status and its body (none
// for a HEAD), read by its Content-Length.
struct Answer {
    int status = 0;
    std::string head;
    std::string body;
};

std::vector<Answer> Split(std::string bytes, const std::vector<bool>& heads) {
    std::vector<Answer> out;
    for (size_t i = 0; !bytes.empty(); ++i) {
        const size_t end = bytes.find("\r\n\r\n");
        if (end == std::string::npos || bytes.compare(0, 9, "HTTP/1.1 ") != 0) break;
        Answer a;
        a.head = bytes.substr(0, end + 4);
        a.status = std::atoi(a.head.c_str() + 9);
        const size_t at = a.head.find("Content-Length:");
        const size_t length =
            at == std::string::npos ? 0 : std::strtoul(&a.head[at + 15], nullptr, 10);
        const bool head_only = i < heads.size() && heads[i];
        const size_t body = head_only ? 0 : length;
        a.body = bytes.substr(end + 4, body);
        bytes.erase(0, end + 4 + body);
        out.push_back(a);
    }
    return out;
}

class SiteConnTest : public TwoFileTest {
  protected:
    // process(), then write() as the loop would until it stops.
    std::string ProcessAndSend() {
        testing::internal::CaptureStdout();
        conn_->process();
        // The site build's record sends what the socket takes at once and
        // re-arms by itself, after a FIN when the connection ends: then the
        // loop has nothing to write, and the FIN tells whether it was kept.
        std::string got = Received(SIZE_MAX, 0ms);
        last_write_ = conn_->m_fd != -1 && !PeerSentFin();
        for (int round = 0; round < 1000 && conn_->m_fd != -1 && conn_->GetVector().m_pending > 0;
             ++round) {
            last_write_ = conn_->write();
            got += Received(SIZE_MAX, 0ms);
            if (!last_write_ || conn_->GetVector().m_pending == 0) break;
        }
        trace_ = testing::internal::GetCapturedStdout();
        return got;
    }
};

TEST_F(SiteConnTest, PipelinedRequestsAreAnsweredInOrder) {
    // A body that looks like a request, a HEAD, and an incomplete fourth.
    Feed(
        "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
        "GET /d/b HTTP/1.1\r\nHost: h\r\nContent-Length: 19\r\n\r\nGET /a HTTP/1.1\r\n\r\n"
        "HEAD /a HTTP/1.1\r\nHost: h\r\n\r\n"
        "GET /d/b HTTP/1.1\r\nHost: h\r\n");
    const std::vector<Answer> answers = Split(ProcessAndSend(), {false, false, true});
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].body, "hello");
    EXPECT_EQ(answers[1].status, 200);
    EXPECT_EQ(answers[1].body, "bee");
    EXPECT_EQ(answers[2].status, 200);
    EXPECT_NE(answers[2].head.find("Content-Length: 5\r\n"), std::string::npos);
    // Nothing behind the HEAD's head: the next bytes would be the fourth's.
    EXPECT_EQ(Received(SIZE_MAX, 50ms), "");
    EXPECT_TRUE(last_write_);
    EXPECT_EQ(Armed(epfd_, fd_), ARMED_IN);
    // The fourth request's start was kept; its end arrives later.
    EXPECT_EQ(conn_->m_in_len, 28);
    Feed("\r\n");
    const std::vector<Answer> last = Split(ProcessAndSend(), {});
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].body, "bee");
}

TEST_F(SiteConnTest, BodyLargerThanTheBufferIsDroppedAcrossReads) {
    const int body = 300000;
    Feed("GET /a HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n");
    const std::string chunk(10000, 'z');
    for (int sent = 0; sent < body; sent += static_cast<int>(chunk.size())) {
        testing::internal::CaptureStdout();
        conn_->process();
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(Armed(epfd_, fd_), ARMED_IN) << "after " << sent;
        ASSERT_TRUE(Feed(chunk));
        ASSERT_LT(conn_->m_in_len, http_conn::INBUF_SIZE);
    }
    Send("GET /d/b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(conn_->read());
    const std::vector<Answer> answers = Split(ProcessAndSend(), {});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].body, "hello");
    EXPECT_EQ(answers[1].body, "bee");
    EXPECT_FALSE(last_write_);
}

TEST_F(SiteConnTest, PersistenceFollowsTheVersion) {
    struct Case {
        const char* name;
        const char* request;
        bool kept;
    };
    const Case cases[] = {
        {"HTTP/1.1", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", true},
        {"HTTP/1.1 asking to close", "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
         false},
        {"HTTP/1.0", "GET /a HTTP/1.0\r\n\r\n", false},
        {"HTTP/1.0 asking keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open();
        Feed(c.request);
        const std::vector<Answer> answers = Split(ProcessAndSend(), {});
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].body, "hello");
        EXPECT_EQ(last_write_, c.kept);
        if (!c.kept) {
            // The answer is followed by a FIN before the loop even closes.
            EXPECT_EQ(support::recv_for(client_, 1s), "");
            EXPECT_NE(conn_->m_fd, -1);
        }
    }
}

TEST_F(SiteConnTest, RefusedRequestsAndWhetherTheConnectionEnds) {
    struct Case {
        const char* name;
        std::string request;
        HTTP_CODE code;
        bool closes;
    };
    const Case cases[] = {
        {"another method, read to its end",
         "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab", METHOD_NOT_ALLOWED, false},
        {"Transfer-Encoding", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
         NOT_IMPLEMENTED, true},
        {"a body past 1 MiB", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\n",
         PAYLOAD_TOO_LARGE, true},
        {"two lengths",
         "GET /a HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         REQUEST_MALFORMED, true},
        {"a head past 8 KiB",
         "GET /a HTTP/1.1\r\nHost: h\r\nCookie: " + std::string(9000, 'c') + "\r\n\r\n",
         HEADERS_TOO_LARGE, true},
        {"a request line past 8 KiB",
         "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", URI_TOO_LONG, true},
        {"a head of 8 KiB",
         "GET /a HTTP/1.1\r\nHost: h\r\nCookie: " + std::string(8000, 'c') + "\r\n\r\n",
         RESOURCE_MAPPED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open();
        EXPECT_EQ(Parse(c.request), c.code);
        EXPECT_EQ(conn_->GetRequest().m_keep_alive, !c.closes);
        conn_->unmap();
    }
}

TEST_F(SiteConnTest, BytesAfterAnAnswerThatEndsTheConnectionAreReadAwayUnparsed) {
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"HTTP/1.0, a request pipelined behind",
         "GET /a HTTP/1.0\r\n\r\nGET /d/b HTTP/1.1\r\nHost: h\r\n\r\n", 200},
        {"a refused framing", "GET /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
         501},
        {"a body the client waits to be asked for",
         "PUT /a HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 500000\r\n\r\n",
         405},
    };
    // Another request, or the body after all: either way it is not read as a
    // request, and nothing more is answered.
    const std::string later = "GET /d/b HTTP/1.1\r\nHost: h\r\n\r\n" + std::string(60000, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open();
        Feed(c.request);
        const std::vector<Answer> answers = Split(ProcessAndSend(), {});
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, c.status);
        EXPECT_NE(answers[0].head.find("Connection: close\r\n"), std::string::npos);
        EXPECT_TRUE(PeerSentFin());
        for (size_t at = 0; at < later.size(); at += 10000) {
            Send(later.substr(at, 10000));
            ASSERT_TRUE(conn_->read());
            EXPECT_EQ(conn_->m_in_len, 0);
            testing::internal::CaptureStdout();
            conn_->process();
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(Armed(epfd_, fd_), ARMED_IN);
        }
        // The client's own close ends it, with nothing left unread.
        shutdown(client_, SHUT_WR);
        EXPECT_FALSE(conn_->read());
        int unread = -1;
        ASSERT_EQ(ioctl(fd_, FIONREAD, &unread), 0);
        EXPECT_EQ(unread, 0);
    }
}

TEST_F(SiteConnTest, HalfCloseAfterTheRequestsStillGetsThemAnswered) {
    Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /d/b HTTP/1.1\r\nHost: h\r\n\r\nGET /a HT");
    shutdown(client_, SHUT_WR);
    // The bytes and the end of stream in one read: the bytes are taken.
    ASSERT_TRUE(conn_->read());
    const std::vector<Answer> answers = Split(ProcessAndSend(), {});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].body, "hello");
    EXPECT_EQ(answers[1].body, "bee");
    // The third never ends; the next read finds the end of stream.
    EXPECT_EQ(Armed(epfd_, fd_), ARMED_IN);
    EXPECT_FALSE(conn_->read());
}

// The access lines written since `before` was read.
std::vector<std::string> LinesSince(const std::string& before) {
    return support::split_lines(AccessText().substr(before.size()));
}

// The body bytes an access line gives, behind `"<request>" <status> `; -1
// when the line does not hold that part.
long long BytesOf(const std::string& line, const std::string& request, int status) {
    const std::string part = "\"" + request + "\" " + std::to_string(status) + " ";
    const size_t at = line.find(part);
    if (at == std::string::npos) return -1;
    return std::strtoll(line.c_str() + at + part.size(), nullptr, 10);
}

TEST_F(SiteConnTest, EachResponseGetsOneAccessLine) {
    const std::string before = AccessText();
    const std::string dated = LogText();
    Feed(
        "GET /a?v=2 HTTP/1.1\r\nHost: h\r\nReferer: http://x/\r\nUser-Agent: t/1\r\n\r\n"
        "GET /d/b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    MakeFile(Root("a?v=2"), "query");
    ProcessAndSend();
    const std::vector<std::string> lines = LinesSince(before);
    ASSERT_EQ(lines.size(), 2u) << AccessText();
    EXPECT_EQ(lines[0].find("10.1.2.3 - - ["), 0u) << lines[0];
    EXPECT_NE(lines[0].find("] \"GET /a?v=2 HTTP/1.1\" 200 5 \"http://x/\" \"t/1\" 0."),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("] \"GET /d/b HTTP/1.1\" 200 3 \"-\" \"-\" 0."), std::string::npos)
        << lines[1];
    // The dated log keeps the lines of each read and connection, below the
    // default level, and no access line.
    const std::string added = LogText().substr(dated.size());
    EXPECT_EQ(added.find("[error]"), std::string::npos) << added;
    EXPECT_EQ(added.find("GET /a"), std::string::npos) << added;
    EXPECT_NE(added.find("[debug]: Client ["), std::string::npos) << added;
    // The close after the answer writes no second line.
    Close();
    EXPECT_EQ(LinesSince(before).size(), 2u) << AccessText();
}

TEST_F(SiteConnTest, ARequestLineThatCannotBeParsedIsLoggedAsReceived) {
    const std::string tls_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        std::string logged;
    };
    const Case cases[] = {
        {"a TLS hello on the plain port", tls_hello + "\r\n", 400,
         "\\x16\\x03\\x01\\x02\\x00\\x01\\x00\\x01\\xfc\\x03\\x03"},
        {"no version", "GET /a\r\n\r\n", 400, "GET /a"},
        {"an unknown version", "GET /a HTTP/2.0\r\n\r\n", 400, "GET /a HTTP/2.0"},
        {"a NUL in the line", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), 400,
         "GET /a\\x00b HTTP/1.1"},
        {"a bare LF ends nothing", "GET /a HTTP/1.1\n\n", 400, "GET /a HTTP/1.1"},
        {"a line that never ends, cut at 2 KiB", "GET /" + std::string(9000, 'a'), 414,
         "GET /" + std::string(2043, 'a')},
        {"a bad header behind a good line", "GET /a HTTP/1.1\r\nNo colon\r\n\r\n", 400,
         "GET /a HTTP/1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open();
        const std::string before = AccessText();
        Feed(c.bytes);
        const std::vector<Answer> answers = Split(ProcessAndSend(), {});
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, c.status);
        Close();
        const std::vector<std::string> lines = LinesSince(before);
        ASSERT_EQ(lines.size(), 1u) << AccessText();
        EXPECT_EQ(BytesOf(lines[0], c.logged, c.status),
                  static_cast<long long>(answers[0].body.size()))
            << lines[0];
    }
}

TEST_F(SiteConnTest, AResponseCutShortIsLoggedOnceWithTheBytesItGot) {
    // Far more than a socket pair holds: the rest waits for the loop.
    const std::string big(4 << 20, 'x');
    MakeFile(Root("big"), big);
    struct Case {
        const char* name;
        bool client_resets;  // the client goes before the loop writes again
    };
    const Case cases[] = {{"closed by the loop (a timeout, a hang-up)", false},
                          {"a write that fails", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open();
        const std::string before = AccessText();
        Feed("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
        testing::internal::CaptureStdout();
        conn_->process();
        ASSERT_GT(conn_->GetVector().m_pending, 0);
        std::string got;
        if (c.client_resets) {
            got = Received(SIZE_MAX, 0ms);
            close(client_);
            client_ = -1;
            EXPECT_FALSE(conn_->write());
        }
        conn_->close_con();
        testing::internal::GetCapturedStdout();
        if (!c.client_resets) got = Received(SIZE_MAX, 200ms);
        const size_t head = got.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos);
        const long long body = static_cast<long long>(got.size() - head - 4);
        const std::vector<std::string> lines = LinesSince(before);
        ASSERT_EQ(lines.size(), 1u) << AccessText();
        const long long logged = BytesOf(lines[0], "GET /big HTTP/1.1", 200);
        EXPECT_GT(logged, 0) << lines[0];
        EXPECT_LT(logged, static_cast<long long>(big.size())) << lines[0];
        // What the record counted is what writev took; with the client
        // reading to the close, that is what it got.
        if (!c.client_resets) {
            EXPECT_EQ(logged, body) << lines[0];
        }
        Close();
        EXPECT_EQ(LinesSince(before).size(), 1u);
    }
}

// Whether every byte of a block's input is zero, as a fresh request needs.
bool InputIsZero(const request_block& b) {
    return std::all_of(b.m_inbuf, b.m_inbuf + sizeof b.m_inbuf, [](char c) { return c == '\0'; });
}

// A kept-alive connection holds a request block from a request's first byte
// until its answer is out, and longer only while bytes of the next request
// wait in it; the block goes back cleared.
TEST_F(SiteConnTest, ARequestBlockIsHeldOnlyWhileARequestIsInFlight) {
    EXPECT_FALSE(conn_->HoldsRequestBlock());
    ASSERT_TRUE(Feed("GET /a HTTP/1.1\r\n"));
    EXPECT_TRUE(conn_->HoldsRequestBlock());
    ASSERT_TRUE(Feed("Host: h\r\n\r\nGET /d/b HTTP/1.1\r\n"));
    std::vector<Answer> answers = Split(ProcessAndSend(), {});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].body, "hello");
    // The next request's start is kept, and its block with it.
    EXPECT_TRUE(conn_->HoldsRequestBlock());
    EXPECT_EQ(conn_->m_in_len, 19);
    EXPECT_EQ(std::string(conn_->GetInput(), 3), "GET");
    ASSERT_TRUE(Feed("Host: h\r\nUser-Agent: " + std::string(3000, 'u') + "\r\n\r\n"));
    answers = Split(ProcessAndSend(), {});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].body, "bee");
    EXPECT_TRUE(last_write_);
    EXPECT_EQ(Armed(epfd_, fd_), ARMED_IN);
    EXPECT_FALSE(conn_->HoldsRequestBlock());
    EXPECT_TRUE(conn_->between_requests());
    EXPECT_EQ(conn_->GetInput()[0], '\0');

    // The block given back last is the next one handed out: nothing of the
    // answered requests is left in it.
    request_block* next = request_pool::shared().take();
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(InputIsZero(*next));
    EXPECT_EQ(next->m_request.m_stage, STAGE_REQUEST_LINE);
    EXPECT_EQ(next->m_request.m_user_agent, nullptr);
    EXPECT_EQ(next->m_head.m_out_len, 0);
    EXPECT_EQ(next->m_head.m_outbuf[0], '\0');
    request_pool::shared().give_back(next);

    // A third request on the same connection is answered as the first was.
    ASSERT_TRUE(Feed("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"));
    answers = Split(ProcessAndSend(), {});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].body, "hello");
    EXPECT_FALSE(conn_->HoldsRequestBlock());
}

TEST_F(SiteConnTest, AClientClosedInMidRequestGivesItsBlockBackCleared) {
    ASSERT_TRUE(Feed("GET /a HTTP/1.1\r\nHost: h\r\nReferer: " + std::string(5000, 'r')));
    ASSERT_TRUE(conn_->HoldsRequestBlock());
    const size_t free_before = request_pool::shared().free_blocks();
    ASSERT_LT(free_before, request_pool::SHARED_KEEP_FREE);
    conn_->close_con();
    EXPECT_FALSE(conn_->HoldsRequestBlock());
    EXPECT_EQ(request_pool::shared().free_blocks(), free_before + 1);
    request_block* next = request_pool::shared().take();
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(InputIsZero(*next));
    EXPECT_EQ(next->m_request.m_scan_pos, 0);
    request_pool::shared().give_back(next);
}

// While it lives, the pool has no block to hand out: the free ones are held
// here and no new memory comes.
class PoolExhausted {
  public:
    PoolExhausted() {
        while (request_pool::shared().free_blocks() > 0) {
            held_.push_back(request_pool::shared().take());
        }
        saved_ = request_block_source.exchange([](size_t) -> void* { return nullptr; });
    }
    ~PoolExhausted() {
        request_block_source.store(saved_);
        for (request_block* b : held_) request_pool::shared().give_back(b);
    }
    PoolExhausted(const PoolExhausted&) = delete;
    PoolExhausted& operator=(const PoolExhausted&) = delete;

  private:
    std::vector<request_block*> held_;
    block_source saved_ = nullptr;
};

TEST_F(SiteConnTest, ARequestWithoutMemoryForItsBlockClosesThatClientOnly) {
    // This client is in mid-request, its block held already.
    ASSERT_TRUE(Feed("GET /a HTTP/1.1\r\n"));
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    http_conn other;
    testing::internal::CaptureStdout();
    other.init(sv[0], Peer("10.9.9.9", 40000), &loop_);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(support::send_all(sv[1], "GET /d/b HTTP/1.1\r\nHost: h\r\n\r\n"));
    {
        PoolExhausted exhausted;
        EXPECT_FALSE(other.read());
        EXPECT_FALSE(other.HoldsRequestBlock());
        EXPECT_NE(LogText().find("Client [" + std::to_string(sv[0]) + "] no memory for a request"),
                  std::string::npos)
            << LogText();
        // The other client goes on and is answered.
        ASSERT_TRUE(Feed("Host: h\r\n\r\n"));
        const std::vector<Answer> answers = Split(ProcessAndSend(), {});
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].body, "hello");
        EXPECT_TRUE(last_write_);
    }
    testing::internal::CaptureStdout();
    other.close_con();
    testing::internal::GetCapturedStdout();
    close(sv[1]);
}

}  // namespace
}  // namespace conn_test
