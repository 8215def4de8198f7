// Reading and parsing requests: everything goes through a real socket and the
// record's own read() before process_read() sees it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/http/conn_fixture.h"

namespace conn_test {
namespace {

constexpr Code INCOMPLETE = http_conn::REQUEST_INCOMPLETE;
constexpr Code MALFORMED = http_conn::REQUEST_MALFORMED;
constexpr Code MISSING = http_conn::RESOURCE_MISSING;
constexpr Code MAPPED = http_conn::RESOURCE_MAPPED;

class ParseTest : public ConnTest {
  protected:
    // The base sets up first, since the files are made under the root it provides.
    void SetUp() override {
        ConnTest::SetUp();
        // Complete requests end in a lookup: /a and /d/b exist.
        MakeFile(Root("a"), "hello");
        MakeDir(Root("d"));
        MakeFile(Root("d/b"), "bee");
    }
    void TearDown() override {
        // A successful lookup leaves a file mapped, which is given back before the base takes the
        // connection down.
        conn_->unmap();
        ConnTest::TearDown();
    }

    std::string Target() const { return conn_->m_target ? conn_->m_target : "(null)"; }
};

TEST_F(ParseTest, RequestLines) {
    struct Case {
        const char* name;
        const char* request;
        Code expected;
        const char* target;  // checked when the line was accepted
    };
    // Accepted rows name the target expected after parsing, which for the absolute form is the
    // path without scheme and host. Refused rows carry nullptr and their target is not looked at.
    const Case cases[] = {
        {"origin form", "GET /a HTTP/1.1\r\n\r\n", MAPPED, "/a"},
        {"method in lower case", "get /a HTTP/1.1\r\n\r\n", MAPPED, "/a"},
        {"version in lower case", "GET /a http/1.1\r\n\r\n", MAPPED, "/a"},
        {"mixed case", "gEt /a hTTp/1.1\r\n\r\n", MAPPED, "/a"},
        {"tabs as separators", "GET\t/a\tHTTP/1.1\r\n\r\n", MAPPED, "/a"},
        {"absolute form with port", "GET http://host:8080/d/b HTTP/1.1\r\n\r\n", MAPPED, "/d/b"},
        {"absolute form in upper case", "GET HTTP://HOST/a HTTP/1.1\r\n\r\n", MAPPED, "/a"},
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
        // Opened anew for each row, so bytes and stage left by the row before cannot influence
        // this one.
        Open();
        EXPECT_EQ(Parse(c.request), c.expected);
        if (c.target != nullptr) {
            EXPECT_EQ(Target(), c.target);
        }
        conn_->unmap();
    }
}

TEST_F(ParseTest, AcceptedRequestLineMovesToTheHeaders) {
    EXPECT_EQ(Parse("GET /a HTTP/1.1\r\n"), INCOMPLETE);
    EXPECT_EQ(conn_->m_stage, http_conn::STAGE_HEADERS);
    EXPECT_EQ(conn_->m_verb, http_conn::VERB_GET);
    EXPECT_STREQ(conn_->m_proto, "HTTP/1.1");
    // Cut in place: the pointers lead into the record's own buffer.
    EXPECT_GE(conn_->m_target, conn_->m_inbuf);
    EXPECT_LT(conn_->m_target, conn_->m_inbuf + http_conn::INBUF_SIZE);
    // The line has 15 characters plus CR and LF, so scanning and the next line both begin at 17.
    // The line end at 15 and 16 is overwritten with terminators, which is what lets the cut parts
    // be read as C strings.
    EXPECT_EQ(conn_->m_scan_pos, 17);
    EXPECT_EQ(conn_->m_line_begin, 17);
    EXPECT_EQ(conn_->m_inbuf[15], '\0');
    EXPECT_EQ(conn_->m_inbuf[16], '\0');
}

TEST_F(ParseTest, EachLineIsTracedOnce) {
    // The request is complete and only the lookup fails, so both lines have been traced, the empty
    // one included.
    EXPECT_EQ(Parse("GET /index.html HTTP/1.1\r\n\r\n"), MISSING);
    EXPECT_EQ(trace_, IfTraced("got 1 http line: GET /index.html HTTP/1.1\ngot 1 http line: \n"));
}

TEST_F(ParseTest, UnknownHeaderIsTracedAndIgnored) {
    EXPECT_EQ(Parse("GET /a HTTP/1.1\r\nAccept: */*\r\n\r\n"), MAPPED);
    EXPECT_EQ(trace_, IfTraced("got 1 http line: GET /a HTTP/1.1\ngot 1 http line: Accept: */*\n"
                               "oop! unknow header Accept: */*\ngot 1 http line: \n"));
    // Without a Connection header the flag stays off, also for HTTP/1.1.
    EXPECT_FALSE(conn_->m_keep_alive);
}

TEST_F(ParseTest, KnownHeaders) {
    struct Case {
        const char* name;
        const char* headers;
        bool keep_alive;
        const char* host;
    };
    // The value has to be keep-alive as a whole, in either case, after leading spaces and tabs.
    // The flag is only ever switched on, so the later "close" leaves it true. The host is kept
    // with its port.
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
        Open();
        // The row's headers go between a good request line and the empty line, so each row ends in
        // a successful lookup and only the fields differ.
        EXPECT_EQ(Parse(std::string("GET /a HTTP/1.1\r\n") + c.headers + "\r\n"), MAPPED);
        EXPECT_EQ(conn_->m_keep_alive, c.keep_alive);
        // A request without Host leaves the pointer null, which is not the same as an empty value.
        if (c.host == nullptr) {
            EXPECT_EQ(conn_->m_host_field, nullptr);
        } else {
            ASSERT_NE(conn_->m_host_field, nullptr);
            EXPECT_STREQ(conn_->m_host_field, c.host);
        }
        conn_->unmap();
    }
}

TEST_F(ParseTest, LineEndSplitBetweenTwoReadsCompletesWithTheLf) {
    EXPECT_EQ(Parse("GET /a HTTP/1.1\r"), INCOMPLETE);
    // The CR is looked at again once more bytes are there.
    EXPECT_EQ(conn_->m_scan_pos, 15);
    // The CR at index 15 alone does not end the line, so the request line has not been parsed yet.
    EXPECT_EQ(conn_->m_stage, http_conn::STAGE_REQUEST_LINE);
    // The LF ends the request line; the CR after it opens the empty line and again has to wait for
    // its partner.
    EXPECT_EQ(Parse("\n\r"), INCOMPLETE);
    EXPECT_EQ(conn_->m_stage, http_conn::STAGE_HEADERS);
    EXPECT_EQ(Parse("\n"), MAPPED);
}

TEST_F(ParseTest, MalformedLineEndsLeaveTheRequestIncompleteForGood) {
    struct Case {
        const char* name;
        const char* request;
        // Index of the byte at which the scanner stops: 15 is the first after the request line's
        // text, and 24 is the 17 bytes of that line plus the 7 of "Host: h".
        int stuck_at;
    };
    const Case cases[] = {
        {"bare LF", "GET /a HTTP/1.1\n\r\n", 15},
        {"CR before another byte", "GET /a HTTP/1.1\rX\r\n\r\n", 15},
        {"bare LF in a header", "GET /a HTTP/1.1\r\nHost: h\n\r\n", 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open();
        EXPECT_EQ(Parse(c.request), INCOMPLETE);
        EXPECT_EQ(conn_->m_scan_pos, c.stuck_at);
        // Whatever comes later, the scanner stays on the offending byte.
        EXPECT_EQ(Parse("\r\n\r\n"), INCOMPLETE);
        // Even a complete, well-formed request does not get the record going again; the bytes are
        // added behind the one it is stuck on.
        EXPECT_EQ(Parse("GET /a HTTP/1.1\r\n\r\n"), INCOMPLETE);
        EXPECT_EQ(conn_->m_scan_pos, c.stuck_at);
    }
}

TEST_F(ParseTest, BodyInTheSameReadCompletes) {
    EXPECT_EQ(Parse("GET /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde"), MAPPED);
    // The stage stays at the body when the request completes, and the body is traced like one more
    // line.
    EXPECT_EQ(conn_->m_body_len, 5);
    EXPECT_EQ(conn_->m_stage, http_conn::STAGE_BODY);
    EXPECT_EQ(trace_, IfTraced("got 1 http line: GET /a HTTP/1.1\n"
                               "got 1 http line: Content-Length: 5\n"
                               "got 1 http line: \ngot 1 http line: abcde\n"));
}

TEST_F(ParseTest, WholeBodyInALaterReadCompletes) {
    // The empty line does not complete the request when a length was announced; it only moves the
    // stage on to the body.
    EXPECT_EQ(Parse("GET /a HTTP/1.1\r\nContent-Length: 5\r\n\r\n"), INCOMPLETE);
    EXPECT_EQ(conn_->m_stage, http_conn::STAGE_BODY);
    EXPECT_EQ(Parse("abcde"), MAPPED);
}

TEST_F(ParseTest, BodyInSeveralReadsIsMeasuredFromTheScanPosition) {
    // The head is 38 bytes long, so after "ab" 40 bytes are in and the scan position is 40.
    const std::string head = "GET /a HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
    EXPECT_EQ(Parse(head + "ab"), INCOMPLETE);
    // The scanner has passed the two body bytes; five more are wanted after it.
    EXPECT_EQ(conn_->m_scan_pos, static_cast<int>(head.size()) + 2);
    // All five have arrived now, but measured from the scan position only
    // three have.
    EXPECT_EQ(Parse("cde"), INCOMPLETE);
    // The scan position has moved to 43 and 47 bytes are in, one short of the 48 wanted. After
    // this call it stands at 47, so the next five bytes reach 52.
    EXPECT_EQ(Parse("fghi"), INCOMPLETE);
    // Five past the scan position, in one read.
    EXPECT_EQ(Parse("jklmn"), MAPPED);
}

TEST_F(ParseTest, ImpossibleContentLengthIsRefusedAtTheHeader) {
    // Chosen at the limits: below zero, one more than the 2048-byte buffer, the largest 32-bit
    // int, which overflows when a position is added, and 4294967301, which cut to 32 bits would
    // pass as 5. The last does not fit 64 bits either.
    for (const char* length : {"-1", "-2147483648", "2049", "4096", "2147483647", "4294967301",
                               "99999999999999999999"}) {
        SCOPED_TRACE(length);
        Open();
        // Refused at once: no empty line, no body is waited for.
        EXPECT_EQ(Parse(std::string("GET /a HTTP/1.1\r\nContent-Length: ") + length + "\r\n"),
                  MALFORMED);
    }
}

TEST_F(ParseTest, ContentLengthMustFitIntoTheRoomLeft) {
    // The body starts after 41 bytes here, so 2007 bytes are the most that
    // can ever arrive behind it.
    struct Case {
        const char* name;
        std::string request;
        Code expected;
    };
    // These 17 bytes, the 22 of a four-digit Content-Length line and the 2 of the empty line make
    // the 41 before the body.
    const std::string line = "GET /a HTTP/1.1\r\n";
    // The length is checked twice. At the header the empty line still to come is counted in: 2008
    // is refused with 39 bytes read, although 2009 are free. In the last row 2000 passes there,
    // but the filler brings the head to 111 bytes, which leaves 1937, and the check at the empty
    // line refuses it.
    const Case cases[] = {
        {"exactly the room", line + "Content-Length: 2007\r\n\r\n", INCOMPLETE},
        {"one byte more, seen at the header", line + "Content-Length: 2008\r\n", MALFORMED},
        {"fitted at the header, not after more headers",
         line + "Content-Length: 2000\r\nX-Fill: " + std::string(60, 'f') + "\r\n\r\n", MALFORMED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open();
        EXPECT_EQ(Parse(c.request), c.expected);
    }
    // The loop ended on a refused row, so the first one is parsed again on a new connection to
    // look at its fields.
    Open();
    ASSERT_EQ(Parse(cases[0].request), INCOMPLETE);
    EXPECT_EQ(conn_->m_body_len, 2007);
    EXPECT_EQ(conn_->m_stage, http_conn::STAGE_BODY);
}

TEST_F(ParseTest, NonNumericContentLengthMeansNoBody) {
    EXPECT_EQ(Parse("GET /a HTTP/1.1\r\nContent-Length: abc\r\n\r\n"), MAPPED);
    // Text that is no number counts as zero, so the request completes at the empty line.
    EXPECT_EQ(conn_->m_body_len, 0);
}

TEST_F(ParseTest, BodyEndingAtTheLastByteOfAFullBufferCompletes) {
    // Filled in place: through the socket a full buffer makes read() give up.
    const std::string body(2007, 'b');
    const std::string request = "GET /a HTTP/1.1\r\nContent-Length: 2007\r\n\r\n" + body;
    // 41 bytes of head and 2007 of body fill the buffer to its last byte; the offsets used below
    // rest on this.
    ASSERT_EQ(request.size(), static_cast<size_t>(http_conn::INBUF_SIZE));
    std::memcpy(conn_->m_inbuf, request.data(), request.size());
    // read() normally keeps this count; since it is bypassed here, the count has to be set by hand
    // before parsing.
    conn_->m_in_len = http_conn::INBUF_SIZE;
    testing::internal::CaptureStdout();
    EXPECT_EQ(conn_->process_read(), MAPPED);
    trace_ = testing::internal::GetCapturedStdout();
    EXPECT_EQ(conn_->m_in_len, http_conn::INBUF_SIZE);
    // The body must come through unaltered from offset 41: with the buffer full there is no spare
    // byte behind it to write a terminator into.
    EXPECT_EQ(std::string(conn_->m_inbuf + 41, body.size()), body);
    // No terminator inside the buffer: the trace line stops at its end.
    EXPECT_EQ(trace_, IfTraced("got 1 http line: GET /a HTTP/1.1\n"
                               "got 1 http line: Content-Length: 2007\n"
                               "got 1 http line: \ngot 1 http line: " +
                               body + "\n"));
}

TEST_F(ParseTest, StageWithoutAKnownValueIsAServerFault) {
    // A complete line has to be waiting, as without one the parse would end as incomplete before
    // the stage mattered.
    Feed("GET /a HTTP/1.1\r\n");
    conn_->m_stage = static_cast<http_conn::PARSE_STAGE>(7);
    testing::internal::CaptureStdout();
    EXPECT_EQ(conn_->process_read(), http_conn::SERVER_FAULT);
    testing::internal::GetCapturedStdout();
}

TEST_F(ParseTest, ReadStopsAtAFullBufferAndReportsTheEnd) {
    const std::string before = LogText();
    // More than the buffer holds, so the receive loop meets a full buffer while bytes are still
    // waiting in the socket.
    Send(std::string(3000, 'x'));
    // 2048 bytes fit; the next receive asks for none and reads as a close.
    EXPECT_FALSE(conn_->read());
    EXPECT_EQ(conn_->m_in_len, http_conn::INBUF_SIZE);
    EXPECT_FALSE(conn_->read());
    // Only what was logged since the start of the test counts; the log may already hold earlier
    // lines.
    const std::string added = LogText().substr(before.size());
    // The message is compared as the record writes it, spelling included. Both lines are expected:
    // one for the bytes that arrived, one for the receive that got nothing.
    EXPECT_NE(added.find("[info] : Client [" + std::to_string(fd_) + "] read sussess\n"),
              std::string::npos);
    EXPECT_NE(added.find("[warn] : Client [" + std::to_string(fd_) + "] close\n"),
              std::string::npos);
}

TEST_F(ParseTest, ReadLogsTheEndOfTheAvailableBytesAtErrorLevel) {
    const std::string before = LogText();
    // Running out of bytes ends read() with true, although the log line for it has the error
    // level.
    EXPECT_TRUE(Feed("GET /a HTTP/1.1\r\n"));
    EXPECT_EQ(conn_->m_in_len, 17);
    const std::string fd = std::to_string(fd_);
    const std::string added = LogText().substr(before.size());
    const size_t got = added.find("[info] : Client [" + fd + "] read sussess\n");
    const size_t end = added.find("[error]: Client [" + fd + "] Do not have data!\n");
    // Both positions must be real before they are compared, since npos would make the order below
    // meaningless.
    ASSERT_NE(got, std::string::npos) << added;
    ASSERT_NE(end, std::string::npos) << added;
    EXPECT_LT(got, end);
    // Nothing more to read at all: still an ordinary end.
    EXPECT_TRUE(conn_->read());
    EXPECT_EQ(conn_->m_in_len, 17);
}

TEST_F(ParseTest, ReadReportsAPeerThatClosed) {
    Send("GET /a");
    // Closes only the sending side, so the record reads the 6 bytes and then meets the end of the
    // stream.
    shutdown(client_, SHUT_WR);
    EXPECT_FALSE(conn_->read());
    // What came before the close is kept.
    EXPECT_EQ(conn_->m_in_len, 6);
}

TEST_F(ParseTest, ReadFailsQuietlyOnAReceiveError) {
    const std::string before = LogText();
    // Not a socket: the receive fails with another error than EAGAIN.
    conn_->m_fd = epfd_;
    EXPECT_FALSE(conn_->read());
    // The real descriptor is put back before the teardown, which would otherwise work on the epoll
    // one.
    conn_->m_fd = fd_;
    // This failure returns false like a close, but writes neither the close line nor the one for
    // missing data.
    EXPECT_EQ(LogText(), before);
}

TEST_F(ParseTest, PipelinedRequestIsDiscardedAtTheReset) {
    // Both requests arrive in one piece; the answer holds the first file only.
    const std::string response =
        Serve("GET /a HTTP/1.1\r\nConnection: keep-alive\r\n\r\nGET /d/b HTTP/1.1\r\n\r\n");
    EXPECT_EQ(response,
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type:text/html\r\n"
              "Connection: keep-alive\r\n\r\nhello");
    EXPECT_TRUE(last_write_);
    // The reset after the last write empties the buffer, so the second request is gone and the
    // parse below finds nothing to trace or answer.
    EXPECT_EQ(conn_->m_in_len, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(conn_->process_read(), INCOMPLETE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(Received(SIZE_MAX, 50ms), "");
}

// The same request whole, cut in two at every position, and byte by byte
// must parse to the same result with the same fields.
class ParseSplitTest : public ParseTest {
  protected:
    // Holds copies, because target and host point into the record's buffer, which the next run
    // fills with other bytes.
    struct Outcome {
        Code code;
        std::string target;
        bool keep_alive;
        std::string host;
        bool operator==(const Outcome& o) const {
            return code == o.code && target == o.target && keep_alive == o.keep_alive &&
                   host == o.host;
        }
    };

    // Reads the fields before unmapping. "(none)" keeps a missing Host apart from an empty one.
    Outcome Take(Code code) {
        Outcome out{code, Target(), conn_->m_keep_alive,
                    conn_->m_host_field ? conn_->m_host_field : "(none)"};
        conn_->unmap();
        return out;
    }

    // Sends the pieces one after another and parses after each; stops at the
    // first answer, as the server would.
    Outcome Run(const std::vector<std::string>& pieces, bool* early) {
        Open();
        *early = false;
        for (size_t i = 0; i < pieces.size(); ++i) {
            const Code code = Parse(pieces[i]);
            // Refusals count as answers too; only REQUEST_INCOMPLETE asks for the next piece.
            if (code != INCOMPLETE) {
                *early = i + 1 < pieces.size();
                return Take(code);
            }
        }
        return Take(INCOMPLETE);
    }
};

TEST_F(ParseSplitTest, EveryCutGivesTheSameResult) {
    struct Case {
        const char* name;
        std::string request;
        size_t answer_at;  // the request is decided once this many bytes are in
    };
    const std::string full =
        "GET http://example.com/d/b HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n"
        "Connection: keep-alive\r\n\r\n";
    // The lower-case method is accepted, so it is the version that gets this refused, at the LF of
    // the first line: 17 bytes in, of 28.
    const std::string bad = "get /a HTTP/1.0\r\nHost: h\r\n\r\n";
    // The malformed row is the only one decided before its end. A cut at 16 needs the second
    // piece, while a cut at 17 is answered early.
    const Case cases[] = {
        {"complete request", full, full.size()},
        {"malformed request line", bad, bad.find('\n') + 1},
        {"missing file", "GET /nothing HTTP/1.1\r\n\r\n", 25},  // decided by its last byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool early = false;
        const Outcome whole = Run({c.request}, &early);
        // An undecided whole request would make the comparisons below agree without showing
        // anything.
        ASSERT_NE(whole.code, INCOMPLETE);
        // From 1 to size - 1, so that neither piece is empty.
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
        // Sent byte by byte, a request is answered early exactly when bytes remain after the
        // deciding one: true for the malformed row, false for the other two.
        EXPECT_EQ(early, c.answer_at < c.request.size());
    }
}

}  // namespace
}  // namespace conn_test
