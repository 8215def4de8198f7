// The site profile's request parser over bytes alone: methods and versions,
// persistence, exact framing (lengths, Transfer-Encoding), the head's 8 KiB
// limit and a body read and dropped, each the same at every split point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "http/profile.h"
#include "http/request_parser.h"

namespace {

// What a parse leaves, compared whole against split.
struct Outcome {
    HTTP_CODE code;
    HTTP_VERB verb;
    int minor_version;
    bool keep_alive;
    // Counted from the first byte sent, not from the front of the buffer, so that runs which
    // dropped different amounts of the body can still be compared.
    int32_t request_end;
    // The strings are copies, so an Outcome stays valid when the next run resets the parser and
    // refills the buffer.
    std::string method;
    std::string target;
    std::string raw_target;
    std::string if_none_match;
    std::string if_modified_since;
    std::string range;
    std::string if_range;
    // A new field has to be added here as well, or a difference in it between two runs goes
    // unnoticed.
    bool operator==(const Outcome& o) const {
        return code == o.code && verb == o.verb && minor_version == o.minor_version &&
               keep_alive == o.keep_alive && request_end == o.request_end && method == o.method &&
               target == o.target && raw_target == o.raw_target &&
               if_none_match == o.if_none_match && if_modified_since == o.if_modified_since &&
               range == o.range && if_range == o.if_range;
    }
};

// Null becomes "(none)", which keeps a header that never came apart from one with an empty value,
// and no null pointer reaches std::string.
std::string Text(const char* p) { return p != nullptr ? p : "(none)"; }

// Plays the connection's part around the parser: it owns the buffer, appends bytes as reads would
// and calls parse after each. Run does the whole sequence of Reset, Parse for each piece and Take.
// A test that calls Parse itself must call Reset first, because buf_ has no room until then.
class SiteRequestParserTest : public ::testing::Test {
  protected:
    void Reset() {
        // Refilled with zeros at the profile's own size, so nothing of a former request is left
        // behind len_.
        buf_.assign(static_cast<size_t>(site_profile().buffer_size()), '\0');
        len_ = 0;
        dropped_ = 0;
        parser_.reset();
    }

    // Appends `bytes` (as far as they fit, as a read would) and parses.
    HTTP_CODE Parse(const std::string& bytes) {
        // Bytes beyond the free space are discarded without a sign. The subtraction relies on len_
        // never passing the buffer's size, which holds because it grows by `fit` and parse
        // otherwise lowers it.
        const size_t fit = std::min(bytes.size(), buf_.size() - static_cast<size_t>(len_));
        std::memcpy(buf_.data() + len_, bytes.data(), fit);
        len_ += static_cast<int32_t>(fit);
        // parse lowers len_ itself when it takes body bytes off the buffer, so the length before
        // the call is needed to tell how many went.
        const int32_t before = len_;
        const HTTP_CODE code = parser_.parse(site_profile(), buf_.data(), len_);
        dropped_ += before - len_;
        return code;
    }

    // Adding dropped_ turns the parser's offset in the buffer into one in the bytes sent. The POST
    // of the first test has a 48-byte head and the body "xyz": cut at 50, the first read drops
    // "xy", the second ends the request at 49 in the buffer, and 49 + 2 gives 51, the same as
    // unsplit.
    Outcome Take(HTTP_CODE code) const {
        // The values follow the order in which Outcome declares its fields. Two strings swapped
        // here would still compile and be compared under the wrong names.
        return {code,
                parser_.m_verb,
                parser_.m_minor_version,
                parser_.m_keep_alive,
                parser_.m_request_end + dropped_,
                Text(parser_.m_method),
                Text(parser_.m_target),
                parser_.m_raw_target != nullptr
                    ? std::string(parser_.m_raw_target, parser_.m_raw_target_len)
                    : "(none)",
                Text(parser_.m_if_none_match),
                Text(parser_.m_if_modified_since),
                Text(parser_.m_range),
                Text(parser_.m_if_range)};
    }

    // The pieces one after another, stopping at the first answer as the
    // server would; `early` says whether pieces were left over.
    Outcome Run(const std::vector<std::string>& pieces, bool* early) {
        // Starting afresh makes runs independent, so any number of them can follow one another in
        // one test.
        Reset();
        *early = false;
        for (size_t i = 0; i < pieces.size(); ++i) {
            const HTTP_CODE code = Parse(pieces[i]);
            // Any code but REQUEST_INCOMPLETE is final. A refusal can come long before the last
            // piece, and feeding more to a parser that has answered would test something a
            // connection does not do.
            if (code != REQUEST_INCOMPLETE) {
                *early = i + 1 < pieces.size();
                return Take(code);
            }
        }
        // The pieces ran out without an answer, so the fields are whatever the parser has gathered
        // so far.
        return Take(REQUEST_INCOMPLETE);
    }

    // Whole, cut in two at every position, and byte by byte.
    void ExpectSameAtEveryCut(const std::string& request, const Outcome& expected) {
        bool early = false;
        // Callers pass the Outcome of a run they have just made, so this first comparison also
        // shows that a second parse after Reset gives the same result. From here on `whole` is the
        // reference for the splits.
        const Outcome whole = Run({request}, &early);
        EXPECT_TRUE(whole == expected) << "whole: code " << whole.code << " keep "
                                       << whole.keep_alive << " end " << whole.request_end;
        // Cuts go from 1 to size - 1, so neither piece is empty. Each cut parses the request again
        // from its start, which makes the cost grow with the square of the length; the 8 KiB test
        // picks a few cuts of its own instead.
        for (size_t cut = 1; cut < request.size(); ++cut) {
            const Outcome split = Run({request.substr(0, cut), request.substr(cut)}, &early);
            EXPECT_TRUE(split == whole) << "cut at " << cut << ": code " << split.code;
        }
        // One read per byte puts a read boundary inside each token, line end and number at once,
        // which a single cut cannot do.
        std::vector<std::string> bytes;
        for (char ch : request) bytes.emplace_back(1, ch);
        const Outcome one_by_one = Run(bytes, &early);
        EXPECT_TRUE(one_by_one == whole) << "byte by byte: code " << one_by_one.code;
    }

    std::vector<char> buf_;
    // Bytes of buf_ in use; goes down when parse drops body bytes.
    int32_t len_ = 0;
    int32_t dropped_ = 0;  // body bytes the parser took off the buffer
    request_parser parser_;
};

TEST_F(SiteRequestParserTest, MethodsVersionsAndPersistence) {
    struct Case {
        const char* name;
        std::string request;
        HTTP_CODE code;
        HTTP_VERB verb;
        int minor;
        bool keep_alive;
    };
    const std::string close = "Connection: close\r\n";
    // The minor version sets the default and the tokens of Connection change it: they are compared
    // whole and without regard to case, so "Closed" would not close, and close wins over
    // keep-alive wherever it stands. Methods other than GET and HEAD are still read to the end of
    // their body, which is what lets the connection go on.
    const Case cases[] = {
        {"HTTP/1.1 persists by default", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", REQUEST_COMPLETE,
         VERB_GET, 1, true},
        {"HTTP/1.1 closes when asked", "GET /a HTTP/1.1\r\nHost: h\r\n" + close + "\r\n",
         REQUEST_COMPLETE, VERB_GET, 1, false},
        {"close anywhere in the list",
         "GET /a HTTP/1.1\r\nHost: h\r\nConnection: TE, Close\r\n\r\n", REQUEST_COMPLETE, VERB_GET,
         1, false},
        {"HTTP/1.0 closes by default", "GET /a HTTP/1.0\r\n\r\n", REQUEST_COMPLETE, VERB_GET, 0,
         false},
        {"HTTP/1.0 asks keep-alive", "GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
         REQUEST_COMPLETE, VERB_GET, 0, true},
        {"keep-alive in a list", "GET /a HTTP/1.0\r\nConnection: foo , keep-alive\r\n\r\n",
         REQUEST_COMPLETE, VERB_GET, 0, true},
        {"close beats keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
         REQUEST_COMPLETE, VERB_GET, 0, false},
        {"a token that only contains close",
         "GET /a HTTP/1.1\r\nHost: h\r\nConnection: closed\r\n\r\n", REQUEST_COMPLETE, VERB_GET, 1,
         true},
        {"HEAD", "HEAD /a HTTP/1.1\r\nHost: h\r\n\r\n", REQUEST_COMPLETE, VERB_HEAD, 1, true},
        {"another method is read to its end", "DELETE /a HTTP/1.1\r\nHost: h\r\n\r\n",
         REQUEST_COMPLETE, VERB_OTHER, 1, true},
        {"POST with its body", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz",
         REQUEST_COMPLETE, VERB_OTHER, 1, true},
        {"a method that is no token", "G(T /a HTTP/1.1\r\nHost: h\r\n\r\n", REQUEST_MALFORMED,
         VERB_GET, 1, false},
        {"HTTP/2.0", "GET /a HTTP/2.0\r\n\r\n", REQUEST_MALFORMED, VERB_GET, 1, false},
        {"no version", "GET /a\r\n\r\n", REQUEST_MALFORMED, VERB_GET, 1, false},
        {"a target without a slash", "GET a HTTP/1.1\r\nHost: h\r\n\r\n", REQUEST_MALFORMED,
         VERB_GET, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool early = false;
        const Outcome whole = Run({c.request}, &early);
        EXPECT_EQ(whole.code, c.code);
        // After a refusal the verb, version and end are not compared, so VERB_GET and 1 in those
        // rows are fillers. Persistence is compared for all rows and must be off after a refusal.
        if (c.code == REQUEST_COMPLETE) {
            EXPECT_EQ(whole.verb, c.verb);
            EXPECT_EQ(whole.minor_version, c.minor);
            // The end includes the body: for the POST row it lies behind "xyz", not behind the
            // empty line.
            EXPECT_EQ(whole.request_end, static_cast<int32_t>(c.request.size()));
        }
        EXPECT_EQ(whole.keep_alive, c.keep_alive);
        ExpectSameAtEveryCut(c.request, whole);
    }
}

TEST_F(SiteRequestParserTest, HostEmptyLinesMethodsAndExpectContinue) {
    struct Case {
        const char* name;
        std::string request;
        HTTP_CODE code;
        HTTP_VERB verb;
        bool keep_alive;
        // Where the request ends: the whole text when 0.
        size_t end;
    };
    const std::string get = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
    // Has no empty line at its end, so a row can still add its Expect header. The 500000 bytes are
    // below the body limit and are never sent, so REQUEST_COMPLETE in these rows shows that the
    // body is not waited for.
    const std::string put = "PUT /a HTTP/1.1\r\nHost: h\r\nContent-Length: 500000\r\n";
    const std::string expect = "Expect: 100-continue\r\n\r\n";
    // A name that differs from GET or HEAD in case is another method, since methods are
    // case-sensitive, while header names and the 100-continue token are not. The 29 is the length
    // of "Expect: foo, 100-Continue", 25 bytes, plus its line end and the empty line.
    const Case cases[] = {
        {"HTTP/1.1 with its host", get, REQUEST_COMPLETE, VERB_GET, true, 0},
        {"HTTP/1.1 without a host", "GET /a HTTP/1.1\r\n\r\n", REQUEST_MALFORMED, VERB_GET, false,
         0},
        {"HTTP/1.1 with two hosts", "GET /a HTTP/1.1\r\nHost: h\r\nhost: h\r\n\r\n",
         REQUEST_MALFORMED, VERB_GET, false, 0},
        {"an empty host", "GET /a HTTP/1.1\r\nHost:\r\n\r\n", REQUEST_COMPLETE, VERB_GET, true, 0},
        {"an absolute form with its host", "GET http://h/a HTTP/1.1\r\nHost: h\r\n\r\n",
         REQUEST_COMPLETE, VERB_GET, true, 0},
        {"HTTP/1.0 without a host", "GET /a HTTP/1.0\r\n\r\n", REQUEST_COMPLETE, VERB_GET, false,
         0},
        {"an empty line before the request", "\r\n" + get, REQUEST_COMPLETE, VERB_GET, true, 0},
        {"three empty lines before it", "\r\n\r\n\r\n" + get, REQUEST_COMPLETE, VERB_GET, true, 0},
        {"get in lower case is another method", "get /a HTTP/1.1\r\nHost: h\r\n\r\n",
         REQUEST_COMPLETE, VERB_OTHER, true, 0},
        {"Head in mixed case", "Head /a HTTP/1.1\r\nHost: h\r\n\r\n", REQUEST_COMPLETE, VERB_OTHER,
         true, 0},
        // Complete at the end of the head, before any of the body: the
        // answer goes out at once, and the connection ends after it.
        {"a body behind 100-continue", put + expect + "body", REQUEST_COMPLETE, VERB_OTHER, false,
         put.size() + expect.size()},
        {"100-continue in a list", put + "Expect: foo, 100-Continue\r\n\r\n", REQUEST_COMPLETE,
         VERB_OTHER, false, put.size() + 29},
        {"100-continue without a body",
         "GET /a HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n", REQUEST_COMPLETE, VERB_GET,
         true, 0},
        // Ignored by HTTP/1.0, and no other expectation skips the body.
        {"100-continue of HTTP/1.0",
         "PUT /a HTTP/1.0\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\nxy", REQUEST_COMPLETE,
         VERB_OTHER, false, 0},
        {"another expectation",
         "PUT /a HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: x\r\n\r\nxy", REQUEST_COMPLETE,
         VERB_OTHER, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool early = false;
        const Outcome whole = Run({c.request}, &early);
        EXPECT_EQ(whole.code, c.code);
        EXPECT_EQ(whole.keep_alive, c.keep_alive);
        if (c.code == REQUEST_COMPLETE) {
            EXPECT_EQ(whole.verb, c.verb);
            EXPECT_EQ(whole.target, "/a");
            EXPECT_EQ(whole.request_end,
                      static_cast<int32_t>(c.end != 0 ? c.end : c.request.size()));
        }
        ExpectSameAtEveryCut(c.request, whole);
    }
}

TEST_F(SiteRequestParserTest, FramingIsExact) {
    struct Case {
        const char* name;
        std::string headers;
        HTTP_CODE code;
    };
    // A repeated length is accepted only if it agrees, but a list in one line is refused even when
    // its numbers agree. A number too long for an integer counts as too large, not as malformed.
    // Transfer-Encoding gets its own answer even when a valid length stands beside it.
    const Case cases[] = {
        {"one length", "Content-Length: 2\r\n", REQUEST_COMPLETE},
        {"the same length twice", "Content-Length: 2\r\nContent-Length: 2\r\n", REQUEST_COMPLETE},
        {"spaces around the value", "Content-Length:  2 \t\r\n", REQUEST_COMPLETE},
        {"a second length that differs", "Content-Length: 2\r\nContent-Length: 3\r\n",
         REQUEST_MALFORMED},
        {"a list of lengths", "Content-Length: 2, 2\r\n", REQUEST_MALFORMED},
        {"a sign", "Content-Length: +2\r\n", REQUEST_MALFORMED},
        {"negative", "Content-Length: -1\r\n", REQUEST_MALFORMED},
        {"not a number", "Content-Length: two\r\n", REQUEST_MALFORMED},
        {"digits and more", "Content-Length: 2x\r\n", REQUEST_MALFORMED},
        {"empty", "Content-Length:\r\n", REQUEST_MALFORMED},
        {"a space before the colon", "Content-Length : 2\r\n", REQUEST_MALFORMED},
        {"a folded line", "Content-Length: 2\r\n  3\r\n", REQUEST_MALFORMED},
        {"a line without a colon", "Content-Length 2\r\n", REQUEST_MALFORMED},
        {"Transfer-Encoding", "Transfer-Encoding: chunked\r\n", NOT_IMPLEMENTED},
        {"Transfer-Encoding beside a length", "Content-Length: 2\r\nTransfer-Encoding: gzip\r\n",
         NOT_IMPLEMENTED},
        {"a body past 1 MiB", "Content-Length: 1048577\r\n", PAYLOAD_TOO_LARGE},
        {"a length past any integer", "Content-Length: 99999999999999999999999\r\n",
         PAYLOAD_TOO_LARGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "xy" is the body for the rows with a length of 2. The Host line keeps a refusal from
        // being caused by a missing host, so each code comes from the headers under test.
        const std::string request = "GET /a HTTP/1.1\r\nHost: h\r\n" + c.headers + "\r\nxy";
        bool early = false;
        const Outcome whole = Run({request}, &early);
        EXPECT_EQ(whole.code, c.code);
        // A refused framing ends the connection after the answer.
        EXPECT_EQ(whole.keep_alive, c.code == REQUEST_COMPLETE);
        // A refusal must not depend on the split either: a parser that judged a half-received
        // number or name would answer differently at some cut.
        ExpectSameAtEveryCut(request, whole);
    }
}

TEST_F(SiteRequestParserTest, LineEndsMustBeCrLfAndLinesHoldNoControlBytes) {
    using namespace std::string_literals;
    // The s suffix takes the length from the literal, so the strings with \0 keep the NUL and what
    // follows it; a plain literal would end there. The space after \0 also ends the escape, which
    // a digit would extend.
    for (const std::string& request :
         {"GET /a HTTP/1.1\n\r\n"s, "GET /a HTTP/1.1\rX\r\n\r\n"s,
          "GET /a HTTP/1.1\r\nHost: h\n\r\n"s,
          // A NUL would end the value early: "5" here, the whole line to a proxy.
          "GET /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\0 7\r\n\r\n"s,
          "GET /a\0 HTTP/1.1\r\nHost: h\r\n\r\n"s,
          "GET /a HTTP/1.1\r\nHost: h\r\nX-A: \x1b[2J\r\n\r\n"s,
          "GET /a HTTP/1.1\r\nHost: h\r\nX-A: \x7f\r\n\r\n"s}) {
        SCOPED_TRACE(request);
        bool early = false;
        const Outcome whole = Run({request}, &early);
        // Refused and closed: bytes behind a bad line end can never be framed.
        EXPECT_EQ(whole.code, REQUEST_MALFORMED);
        EXPECT_FALSE(whole.keep_alive);
    }
}

TEST_F(SiteRequestParserTest, WhatTheResponseBuilderReads) {
    const std::string request =
        "GET http://example.com/a%20b?v=2 HTTP/1.1\r\nHost: h\r\nIf-None-Match: \"x\", \"y\"  \r\n"
        "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\nRange: bytes=0-9\r\n"
        "If-Range: \"x\"\r\n\r\n";
    bool early = false;
    const Outcome got = Run({request}, &early);
    EXPECT_EQ(got.code, REQUEST_COMPLETE);
    EXPECT_EQ(got.method, "GET");
    // The raw target is kept as sent, with scheme and host. The target below loses those but keeps
    // its escapes and its query, as decoding is left to the resolution.
    EXPECT_EQ(got.raw_target, "http://example.com/a%20b?v=2");
    EXPECT_EQ(got.target, "/a%20b?v=2");
    // Values without the spaces around them.
    EXPECT_EQ(got.if_none_match, "\"x\", \"y\"");
    EXPECT_EQ(got.if_modified_since, "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(got.range, "bytes=0-9");
    EXPECT_EQ(got.if_range, "\"x\"");
    ExpectSameAtEveryCut(request, got);

    // The same parser has just read a request with these headers, so "(none)" also shows that
    // reset clears their pointers.
    const Outcome plain = Run({"HEAD /b HTTP/1.0\r\n\r\n"}, &early);
    EXPECT_EQ(plain.method, "HEAD");
    EXPECT_EQ(plain.if_none_match, "(none)");
    EXPECT_EQ(plain.range, "(none)");
}

TEST_F(SiteRequestParserTest, HeadUpTo8KiBIsTakenAndOneByteMoreIsRefused) {
    const std::string line = "GET /a HTTP/1.1\r\nHost: h\r\n";
    // "Cookie: " + value + CRLF, then the empty line: exactly the limit.
    const size_t fill = REQUEST_HEAD_LIMIT - line.size() - 8 - 2 - 2;
    const std::string at_limit = line + "Cookie: " + std::string(fill, 'c') + "\r\n\r\n";
    // Guards the sum above: `line` has 26 bytes, so with a limit of 8192 the value takes 8192 - 26
    // - 12 = 8154. If `line` changes in a way the sum misses, the test stops here and does not
    // check the wrong side of the limit.
    ASSERT_EQ(at_limit.size(), static_cast<size_t>(REQUEST_HEAD_LIMIT));
    const std::string past_limit = line + "Cookie: " + std::string(fill + 1, 'c') + "\r\n\r\n";
    // Here the limit is passed before the request line has ended, which gives URI_TOO_LONG. Once
    // that line is complete, too long a head gives HEADERS_TOO_LARGE.
    const std::string long_line =
        "GET /" + std::string(REQUEST_HEAD_LIMIT, 'a') + " HTTP/1.1\r\nHost: h\r\n";
    struct Case {
        const char* name;
        std::string request;
        HTTP_CODE code;
    };
    const Case cases[] = {
        {"a head of exactly 8 KiB", at_limit, REQUEST_COMPLETE},
        {"one byte more", past_limit, HEADERS_TOO_LARGE},
        {"a request line past the limit", long_line + "\r\n", URI_TOO_LONG},
        {"a head past the limit that never ends", line + std::string(12000, 'h'),
         HEADERS_TOO_LARGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool early = false;
        const Outcome whole = Run({c.request}, &early);
        EXPECT_EQ(whole.code, c.code);
        EXPECT_EQ(whole.keep_alive, c.code == REQUEST_COMPLETE);
        // Cut every 997 bytes and at each byte around the limit: the same answer.
        std::vector<size_t> cuts;
        for (size_t cut = 1; cut < c.request.size(); cut += 997) cuts.push_back(cut);
        // Covers four bytes before the limit to three after it. A cut at or past the request's end
        // would leave an empty second piece and is skipped below; for the head of exactly the
        // limit the last cut is limit - 1.
        for (size_t cut = REQUEST_HEAD_LIMIT - 4; cut < REQUEST_HEAD_LIMIT + 4; ++cut) {
            if (cut < c.request.size()) cuts.push_back(cut);
        }
        for (size_t cut : cuts) {
            const Outcome split = Run({c.request.substr(0, cut), c.request.substr(cut)}, &early);
            EXPECT_EQ(split.code, whole.code) << "cut at " << cut;
        }
    }
}

TEST_F(SiteRequestParserTest, BodyIsDroppedAsItComesAndWhatFollowsIsKept) {
    // A body of the most that is taken, many times the buffer, in reads of
    // a few KiB, then its last byte and the next request in one read.
    const int32_t body = REQUEST_BODY_LIMIT;
    const std::string head =
        "PUT /a HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n";
    const std::string next = "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
    Reset();
    // Parse is called directly, not through Run, because the test looks at len_ between the reads.
    // The head alone is not an answer while its body is outstanding.
    ASSERT_EQ(Parse(head), REQUEST_INCOMPLETE);
    for (int32_t sent = 0; sent < body - 1;) {
        // Stops one byte short of the body, so no read in the loop can complete the request. For
        // 1048576 bytes that is 209 reads of 5000 and a last one of 3575.
        const int32_t piece = std::min<int32_t>(5000, body - 1 - sent);
        ASSERT_EQ(Parse(std::string(static_cast<size_t>(piece), 'b')), REQUEST_INCOMPLETE);
        sent += piece;
        // The buffer holds the head alone, never the body.
        ASSERT_EQ(len_, static_cast<int32_t>(head.size()));
    }
    ASSERT_EQ(Parse("b" + next), REQUEST_COMPLETE);
    EXPECT_EQ(parser_.m_verb, VERB_OTHER);
    // The last byte came with the read that completed the request and is still in the buffer. The
    // end therefore lies at head.size() + 1, and the next request starts right there.
    EXPECT_EQ(dropped_, body - 1);
    const int32_t end = parser_.m_request_end;
    EXPECT_EQ(std::string(buf_.data() + end, static_cast<size_t>(len_ - end)), next);

    // The next request, moved to the front as the connection does.
    std::memmove(buf_.data(), buf_.data() + end, static_cast<size_t>(len_ - end));
    // Must come before the memset, which clears from the new length onwards.
    len_ -= end;
    // Without this the old bytes would still stand behind the moved request.
    std::memset(buf_.data() + len_, 0, buf_.size() - static_cast<size_t>(len_));
    // The parser's positions and pointers belong to the former request, so it has to start over
    // before it reads the moved one.
    parser_.reset();
    EXPECT_EQ(parser_.parse(site_profile(), buf_.data(), len_), REQUEST_COMPLETE);
    EXPECT_STREQ(parser_.m_target, "/b");
    EXPECT_EQ(parser_.m_request_end, static_cast<int32_t>(next.size()));
}

TEST_F(SiteRequestParserTest, PipelinedRequestsEndWhereTheirBodiesEnd) {
    // The last four bytes, "GET ", are the body that Content-Length announces. A parser that
    // looked for the next request right after the empty line would take them for its start.
    const std::string first = "GET /a HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nGET ";
    const std::string second = "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
    bool early = false;
    // The body's bytes look like a request; they are the body all the same.
    const Outcome got = Run({first + second}, &early);
    EXPECT_EQ(got.code, REQUEST_COMPLETE);
    EXPECT_EQ(got.request_end, static_cast<int32_t>(first.size()));
    // With a cut behind the first request's end, Run stops after the first piece and never sends
    // the rest, yet the Outcome must be the same.
    ExpectSameAtEveryCut(first + second, got);
}

}  // namespace
