// Parsing requests over bytes alone: no socket, no record. The bytes are
// appended to a buffer as reads would append them, and the parser resumes
// after each piece.
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/profile.h"
#include "trace/trace.h"

namespace {

constexpr HTTP_CODE INCOMPLETE = REQUEST_INCOMPLETE;
constexpr HTTP_CODE COMPLETE = REQUEST_COMPLETE;
constexpr HTTP_CODE MALFORMED = REQUEST_MALFORMED;

// What the console shows for `text`: nothing at all in a build without the trace.
std::string IfTraced(const std::string& text) { return TRACE_ENABLED ? text : ""; }

// A receive buffer as the connection holds it, zero past the bytes in it.
class RequestParserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The design's parser; the site profile's is tested on its own.
        Reset();
    }

    void Reset() {
        std::memset(buf_, 0, sizeof buf_);
        len_ = 0;
        parser_.reset();
    }

    // Appends `bytes` and parses; the trace it prints is kept in trace_.
    HTTP_CODE Parse(const std::string& bytes) {
        EXPECT_LE(len_ + bytes.size(), sizeof buf_);
        std::memcpy(buf_ + len_, bytes.data(), bytes.size());
        len_ += static_cast<int32_t>(bytes.size());
        testing::internal::CaptureStdout();
        const HTTP_CODE code = parser_.parse(design_profile(), buf_, len_);
        trace_ = testing::internal::GetCapturedStdout();
        return code;
    }

    std::string Target() const { return parser_.m_target ? parser_.m_target : "(null)"; }

    char buf_[DESIGN_REQUEST_BUF_SIZE];
    int32_t len_ = 0;
    request_parser parser_;
    std::string trace_;
};

TEST_F(RequestParserTest, RequestLines) {
    struct Case {
        const char* name;
        const char* request;
        HTTP_CODE expected;
        const char* target;  // checked when the line was accepted
    };
    const Case cases[] = {
        {"origin form", "GET /a HTTP/1.1\r\n\r\n", COMPLETE, "/a"},
        {"method in lower case", "get /a HTTP/1.1\r\n\r\n", COMPLETE, "/a"},
        {"version in lower case", "GET /a http/1.1\r\n\r\n", COMPLETE, "/a"},
        {"mixed case", "gEt /a hTTp/1.1\r\n\r\n", COMPLETE, "/a"},
        {"tabs as separators", "GET\t/a\tHTTP/1.1\r\n\r\n", COMPLETE, "/a"},
        {"absolute form with port", "GET http://host:8080/d/b HTTP/1.1\r\n\r\n", COMPLETE, "/d/b"},
        {"absolute form in upper case", "GET HTTP://HOST/a HTTP/1.1\r\n\r\n", COMPLETE, "/a"},
        {"absolute form without path", "GET http://host HTTP/1.1\r\n\r\n", MALFORMED, nullptr},
        {"target without slash", "GET a HTTP/1.1\r\n\r\n", MALFORMED, nullptr},
        {"POST", "POST /a HTTP/1.1\r\n\r\n", MALFORMED, nullptr},
        {"method with a suffix", "GETS /a HTTP/1.1\r\n\r\n", MALFORMED, nullptr},
        {"HTTP/1.0", "GET /a HTTP/1.0\r\n\r\n", MALFORMED, nullptr},
        {"two spaces after the method", "GET  /a HTTP/1.1\r\n\r\n", MALFORMED, nullptr},
        {"two spaces before the version", "GET /a  HTTP/1.1\r\n\r\n", MALFORMED, nullptr},
        {"space after the version", "GET /a HTTP/1.1 \r\n\r\n", MALFORMED, nullptr},
        {"a fourth part", "GET /a HTTP/1.1 x\r\n\r\n", MALFORMED, nullptr},
        {"no version", "GET /a\r\n\r\n", MALFORMED, nullptr},
        {"method alone", "GET\r\n\r\n", MALFORMED, nullptr},
        {"empty request line", "\r\n", MALFORMED, nullptr},
        // Refused as soon as the line is complete, before any header.
        {"bad line without headers", "POST /a HTTP/1.1\r\n", MALFORMED, nullptr},
        {"good line without headers", "GET /a HTTP/1.1\r\n", INCOMPLETE, "/a"},
        {"no line end yet", "GET /a HTTP/1.1", INCOMPLETE, "(null)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        EXPECT_EQ(Parse(c.request), c.expected);
        if (c.target != nullptr) {
            EXPECT_EQ(Target(), c.target);
        }
    }
}

TEST_F(RequestParserTest, AcceptedRequestLineMovesToTheHeaders) {
    EXPECT_EQ(Parse("GET /a HTTP/1.1\r\n"), INCOMPLETE);
    EXPECT_EQ(parser_.m_stage, STAGE_HEADERS);
    EXPECT_EQ(parser_.m_verb, VERB_GET);
    EXPECT_STREQ(parser_.m_proto, "HTTP/1.1");
    // Cut in place: the pointers lead into the caller's own buffer.
    EXPECT_GE(parser_.m_target, buf_);
    EXPECT_LT(parser_.m_target, buf_ + DESIGN_REQUEST_BUF_SIZE);
    EXPECT_EQ(parser_.m_scan_pos, 17);
    EXPECT_EQ(parser_.m_line_begin, 17);
    EXPECT_EQ(buf_[15], '\0');
    EXPECT_EQ(buf_[16], '\0');
}

TEST_F(RequestParserTest, EachLineIsTracedOnce) {
    EXPECT_EQ(Parse("GET /index.html HTTP/1.1\r\n\r\n"), COMPLETE);
    EXPECT_EQ(trace_, IfTraced("got 1 http line: GET /index.html HTTP/1.1\ngot 1 http line: \n"));
}

TEST_F(RequestParserTest, UnknownHeaderIsTracedAndIgnored) {
    EXPECT_EQ(Parse("GET /a HTTP/1.1\r\nAccept: */*\r\n\r\n"), COMPLETE);
    EXPECT_EQ(trace_, IfTraced("got 1 http line: GET /a HTTP/1.1\ngot 1 http line: Accept: */*\n"
                               "oop! unknow header Accept: */*\ngot 1 http line: \n"));
    EXPECT_FALSE(parser_.m_keep_alive);
}

// A client's NUL no longer hides the rest of its line, and its escape
// sequences reach no terminal.
TEST_F(RequestParserTest, HostileHeaderBytesAreTracedEscapedAndWhole) {
    using namespace std::string_literals;
    const std::string request = "GET /a HTTP/1.1\r\nX: a\0b\x1b]0;owned\x07\r\n\r\n"s;
    EXPECT_EQ(Parse(request), COMPLETE);
    EXPECT_EQ(trace_, IfTraced("got 1 http line: GET /a HTTP/1.1\n"
                               "got 1 http line: X: a\\x00b\\x1b]0;owned\\x07\n"
                               "oop! unknow header X: a\\x00b\\x1b]0;owned\\x07\n"
                               "got 1 http line: \n"));
}

TEST_F(RequestParserTest, KnownHeaders) {
    struct Case {
        const char* name;
        const char* headers;
        bool keep_alive;
        const char* host;
    };
    const Case cases[] = {
        {"keep-alive", "Connection: keep-alive\r\n", true, nullptr},
        {"value case is ignored", "Connection: Keep-Alive\r\n", true, nullptr},
        {"name case is ignored", "CONNECTION: KEEP-ALIVE\r\n", true, nullptr},
        {"no space after the colon", "Connection:keep-alive\r\n", true, nullptr},
        {"spaces and tabs skipped", "Connection: \t keep-alive\r\n", true, nullptr},
        {"a list is not keep-alive", "Connection: keep-alive, Upgrade\r\n", false, nullptr},
        {"close", "Connection: close\r\n", false, nullptr},
        {"a later close does not clear", "Connection: keep-alive\r\nConnection: close\r\n", true,
         nullptr},
        {"host", "Host: example.com:8080\r\n", false, "example.com:8080"},
        {"host after a tab", "host:\texample\r\n", false, "example"},
        {"all three", "Host: h\r\nConnection: keep-alive\r\nContent-Length: 0\r\n", true, "h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        EXPECT_EQ(Parse(std::string("GET /a HTTP/1.1\r\n") + c.headers + "\r\n"), COMPLETE);
        EXPECT_EQ(parser_.m_keep_alive, c.keep_alive);
        if (c.host == nullptr) {
            EXPECT_EQ(parser_.m_host_field, nullptr);
        } else {
            ASSERT_NE(parser_.m_host_field, nullptr);
            EXPECT_STREQ(parser_.m_host_field, c.host);
        }
    }
}

TEST_F(RequestParserTest, LineEndSplitBetweenTwoReadsCompletesWithTheLf) {
    EXPECT_EQ(Parse("GET /a HTTP/1.1\r"), INCOMPLETE);
    // The CR is looked at again once more bytes are there.
    EXPECT_EQ(parser_.m_scan_pos, 15);
    EXPECT_EQ(parser_.m_stage, STAGE_REQUEST_LINE);
    EXPECT_EQ(Parse("\n\r"), INCOMPLETE);
    EXPECT_EQ(parser_.m_stage, STAGE_HEADERS);
    EXPECT_EQ(Parse("\n"), COMPLETE);
}

TEST_F(RequestParserTest, MalformedLineEndsLeaveTheRequestIncompleteForGood) {
    struct Case {
        const char* name;
        const char* request;
        int stuck_at;
    };
    const Case cases[] = {
        {"bare LF", "GET /a HTTP/1.1\n\r\n", 15},
        {"CR before another byte", "GET /a HTTP/1.1\rX\r\n\r\n", 15},
        {"bare LF in a header", "GET /a HTTP/1.1\r\nHost: h\n\r\n", 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        EXPECT_EQ(Parse(c.request), INCOMPLETE);
        EXPECT_EQ(parser_.m_scan_pos, c.stuck_at);
        // Whatever comes later, the scanner stays on the offending byte.
        EXPECT_EQ(Parse("\r\n\r\n"), INCOMPLETE);
        EXPECT_EQ(Parse("GET /a HTTP/1.1\r\n\r\n"), INCOMPLETE);
        EXPECT_EQ(parser_.m_scan_pos, c.stuck_at);
    }
}

TEST_F(RequestParserTest, BodyInTheSameReadCompletes) {
    EXPECT_EQ(Parse("GET /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde"), COMPLETE);
    EXPECT_EQ(parser_.m_body_len, 5);
    EXPECT_EQ(parser_.m_stage, STAGE_BODY);
    EXPECT_EQ(trace_, IfTraced("got 1 http line: GET /a HTTP/1.1\n"
                               "got 1 http line: Content-Length: 5\n"
                               "got 1 http line: \ngot 1 http line: abcde\n"));
}

TEST_F(RequestParserTest, WholeBodyInALaterReadCompletes) {
    EXPECT_EQ(Parse("GET /a HTTP/1.1\r\nContent-Length: 5\r\n\r\n"), INCOMPLETE);
    EXPECT_EQ(parser_.m_stage, STAGE_BODY);
    EXPECT_EQ(Parse("abcde"), COMPLETE);
}

TEST_F(RequestParserTest, BodyInSeveralReadsIsMeasuredFromTheScanPosition) {
    const std::string head = "GET /a HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
    EXPECT_EQ(Parse(head + "ab"), INCOMPLETE);
    // The scanner has passed the two body bytes; five more are wanted after it.
    EXPECT_EQ(parser_.m_scan_pos, static_cast<int>(head.size()) + 2);
    // All five have arrived now, but measured from the scan position only
    // three have.
    EXPECT_EQ(Parse("cde"), INCOMPLETE);
    EXPECT_EQ(Parse("fghi"), INCOMPLETE);
    // Five past the scan position, in one read.
    EXPECT_EQ(Parse("jklmn"), COMPLETE);
}

TEST_F(RequestParserTest, ImpossibleContentLengthIsRefusedAtTheHeader) {
    for (const char* length : {"-1", "-2147483648", "2049", "4096", "2147483647", "4294967301",
                               "99999999999999999999"}) {
        SCOPED_TRACE(length);
        Reset();
        // Refused at once: no empty line, no body is waited for.
        EXPECT_EQ(Parse(std::string("GET /a HTTP/1.1\r\nContent-Length: ") + length + "\r\n"),
                  MALFORMED);
    }
}

TEST_F(RequestParserTest, ContentLengthMustFitIntoTheRoomLeft) {
    // The body starts after 41 bytes here, so 2007 bytes are the most that
    // can ever arrive behind it.
    struct Case {
        const char* name;
        std::string request;
        HTTP_CODE expected;
    };
    const std::string line = "GET /a HTTP/1.1\r\n";
    const Case cases[] = {
        {"exactly the room", line + "Content-Length: 2007\r\n\r\n", INCOMPLETE},
        {"one byte more, seen at the header", line + "Content-Length: 2008\r\n", MALFORMED},
        {"fitted at the header, not after more headers",
         line + "Content-Length: 2000\r\nX-Fill: " + std::string(60, 'f') + "\r\n\r\n", MALFORMED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        EXPECT_EQ(Parse(c.request), c.expected);
    }
    Reset();
    ASSERT_EQ(Parse(cases[0].request), INCOMPLETE);
    EXPECT_EQ(parser_.m_body_len, 2007);
    EXPECT_EQ(parser_.m_stage, STAGE_BODY);
}

TEST_F(RequestParserTest, NonNumericContentLengthMeansNoBody) {
    EXPECT_EQ(Parse("GET /a HTTP/1.1\r\nContent-Length: abc\r\n\r\n"), COMPLETE);
    EXPECT_EQ(parser_.m_body_len, 0);
}

TEST_F(RequestParserTest, BodyEndingAtTheLastByteOfAFullBufferCompletes) {
    const std::string body(2007, 'b');
    const std::string request = "GET /a HTTP/1.1\r\nContent-Length: 2007\r\n\r\n" + body;
    ASSERT_EQ(request.size(), static_cast<size_t>(DESIGN_REQUEST_BUF_SIZE));
    EXPECT_EQ(Parse(request), COMPLETE);
    EXPECT_EQ(std::string(buf_ + 41, body.size()), body);
    // No terminator inside the buffer: the trace line stops at its end.
    EXPECT_EQ(trace_, IfTraced("got 1 http line: GET /a HTTP/1.1\n"
                               "got 1 http line: Content-Length: 2007\n"
                               "got 1 http line: \ngot 1 http line: " +
                               body + "\n"));
}

TEST_F(RequestParserTest, StageWithoutAKnownValueIsAServerFault) {
    Parse("GET /a HTTP/1.1\r\n");
    parser_.m_stage = static_cast<PARSE_STAGE>(7);
    EXPECT_EQ(Parse("Host: h\r\n"), SERVER_FAULT);
}

// The same request whole, cut in two at every position, and byte by byte
// must parse to the same result with the same fields.
class RequestParserSplitTest : public RequestParserTest {
  protected:
    struct Outcome {
        HTTP_CODE code;
        std::string target;
        bool keep_alive;
        std::string host;
        bool operator==(const Outcome& o) const {
            return code == o.code && target == o.target && keep_alive == o.keep_alive &&
                   host == o.host;
        }
    };

    Outcome Take(HTTP_CODE code) {
        return {code, Target(), parser_.m_keep_alive,
                parser_.m_host_field ? parser_.m_host_field : "(none)"};
    }

    // Appends the pieces one after another and parses after each; stops at
    // the first answer, as the server would.
    Outcome Run(const std::vector<std::string>& pieces, bool* early) {
        Reset();
        *early = false;
        for (size_t i = 0; i < pieces.size(); ++i) {
            const HTTP_CODE code = Parse(pieces[i]);
            if (code != INCOMPLETE) {
                *early = i + 1 < pieces.size();
                return Take(code);
            }
        }
        return Take(INCOMPLETE);
    }
};

TEST_F(RequestParserSplitTest, EveryCutGivesTheSameResult) {
    struct Case {
        const char* name;
        std::string request;
        size_t answer_at;  // the request is decided once this many bytes are in
    };
    const std::string full =
        "GET http://example.com/d/b HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n"
        "Connection: keep-alive\r\n\r\n";
    const std::string bad = "get /a HTTP/1.0\r\nHost: h\r\n\r\n";
    const Case cases[] = {
        {"complete request", full, full.size()},
        {"malformed request line", bad, bad.find('\n') + 1},
        {"request line alone", "GET /nothing HTTP/1.1\r\n\r\n", 25},  // decided by its last byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool early = false;
        const Outcome whole = Run({c.request}, &early);
        ASSERT_NE(whole.code, INCOMPLETE);
        for (size_t cut = 1; cut < c.request.size(); ++cut) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            const Outcome split = Run({c.request.substr(0, cut), c.request.substr(cut)}, &early);
            EXPECT_TRUE(split == whole) << split.code << " " << split.target;
            // Never answered before the deciding byte is in.
            EXPECT_EQ(early, cut >= c.answer_at);
        }
        std::vector<std::string> bytes;
        for (char ch : c.request) bytes.emplace_back(1, ch);
        const Outcome one_by_one = Run(bytes, &early);
        EXPECT_TRUE(one_by_one == whole) << one_by_one.code << " " << one_by_one.target;
        EXPECT_EQ(early, c.answer_at < c.request.size());
    }
}

}  // namespace
