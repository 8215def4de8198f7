// The site build on the wire, through raw sockets: what each kind of request
// is answered with, and a table of hostile targets none of which may ever
// bring back a byte from outside the document root.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "tests/site/site_fixture.h"

namespace site_test {
namespace {

// Sends single requests to a running server and compares the parsed answers with tables of
// expected status, headers and body. The fixture builds a site and starts a server before each
// test, then stops and checks it afterwards. Well-formed requests go through one helper that
// returns a parsed response, while malformed ones are written by hand as raw bytes. The hostile
// table works on the unparsed bytes as well, so that a leak in any part of an answer is seen. The
// last test looks at the server's log instead of its answers.
class ResponsesTest : public ::testing::Test {
  protected:
    void SetUp() override { server_.Start(); }
    // GoogleTest runs this even after a fatal ASSERT in the test body, so a failed case still
    // stops its server.
    void TearDown() override { server_.StopAndCheck(); }

    // The headers argument is raw text: each field in it must end with its own \r\n, as the table
    // rows do. The flag passed for HEAD matters because such an answer may state a Content-Length
    // without sending any body.
    RawResponse Ask(const std::string& target, const std::string& method = "GET",
                    const std::string& headers = "") {
        return ParseResponse(Exchange(server_.port(), Request(target, method, headers)),
                             method == "HEAD");
    }

    // Declaration order counts: the site is constructed before the server and destroyed after it.
    TestSite site_;
    SiteServer server_;
};

// A plain GET comes first because its ETag and Last-Modified feed the conditional rows below. The
// table therefore holds no fixed validators and keeps working when the site's files change.
TEST_F(ResponsesTest, StatusAndHeadersByRequest) {
    const std::string b = site_.base();
    const std::string index = site_.content("index.html");
    const RawResponse first = Ask(b + "index.html");
    ASSERT_EQ(first.status, 200) << first.bytes;
    const std::string etag = first.Header("etag");
    const std::string modified = first.Header("last-modified");
    const std::string size = std::to_string(index.size());
    struct Case {
        const char* name;
        std::string target;
        std::string method;
        std::string headers;
        int status;
        std::string header;  // "name: value" the answer must carry, if any
        // Compared only for 200, 206, 304 and HEAD rows. The empty string in a 301, 403, 404, 405,
        // 414 or 416 row for another method does not claim that the answer has no body.
        std::string body;
    };
    // Byte ranges are inclusive: 0-9 is ten bytes, hence substr(0, 10), and -5 means the last
    // five. The range rows need an index.html of 11 to 99999 bytes, since 10-99999 must be clipped
    // to size - 1 and 99999- must start past the end. The absolute form drops the base's first
    // character because the URL before it already ends in a slash.
    const Case cases[] = {
        {"folder serves its index", b, "GET", "", 200, "content-type: text/html; charset=utf-8",
         index},
        {"sub folder", b + "sub/", "GET", "", 200, "", site_.content("sub/index.html")},
        {"folder without the slash", b + "sub", "GET", "", 301, "location: " + b + "sub/", ""},
        {"redirect keeps the query", b + "sub?x=1&y=%20", "GET", "", 301,
         "location: " + b + "sub/?x=1&y=%20", ""},
        {"redirect with one leading slash only", "/" + b + "sub", "GET", "", 301,
         "location: " + b + "sub/", ""},
        {"encoded folder name redirected as sent", b + "su%62", "GET", "", 301,
         "location: " + b + "su%62/", ""},
        {"folder without an index", b + "empty/", "GET", "", 403, "", ""},
        {"query cut", b + "notes.txt?v=2", "GET", "", 200,
         "content-type: text/plain; charset=utf-8", site_.content("notes.txt")},
        {"encoded space", b + "my%20file.html", "GET", "", 200, "", site_.content("my file.html")},
        {"encoded UTF-8", b + "caf%C3%A9.html", "GET", "", 200, "",
         site_.content("caf\xc3\xa9.html")},
        {"absolute form", "http://127.0.0.1/" + b.substr(1) + "notes.txt", "GET", "", 200, "",
         site_.content("notes.txt")},
        {"missing file", b + "missing.html", "GET", "", 404, "", ""},
        {"png type", b + "img/dot.png", "GET", "", 200, "content-type: image/png",
         site_.content("img/dot.png")},
        {"module type", b + "js/app.mjs", "GET", "", 200,
         "content-type: text/javascript; charset=utf-8", site_.content("js/app.mjs")},
        {"nosniff", b + "big.bin", "HEAD", "", 200, "x-content-type-options: nosniff", ""},
        {"unknown type", b + "big.bin", "HEAD", "", 200, "content-type: application/octet-stream",
         ""},
        {"head has no body", b + "index.html", "HEAD", "", 200, "content-length: " + size, ""},
        {"head of an error", b + "missing.html", "HEAD", "", 404, "", ""},
        {"matching tag", b + "index.html", "GET", "If-None-Match: " + etag + "\r\n", 304,
         "etag: " + etag, ""},
        {"tag in a list", b + "index.html", "GET", "If-None-Match: \"x\", " + etag + "\r\n", 304,
         "", ""},
        {"star", b + "index.html", "GET", "If-None-Match: *\r\n", 304, "", ""},
        {"other tag", b + "index.html", "GET", "If-None-Match: \"x\"\r\n", 200, "", index},
        {"not modified since", b + "index.html", "GET", "If-Modified-Since: " + modified + "\r\n",
         304, "last-modified: " + modified, ""},
        {"modified since", b + "index.html", "GET",
         "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 200, "", index},
        {"tag decides before the date", b + "index.html", "GET",
         "If-None-Match: \"x\"\r\nIf-Modified-Since: " + modified + "\r\n", 200, "", index},
        {"range", b + "index.html", "GET", "Range: bytes=0-9\r\n", 206,
         "content-range: bytes 0-9/" + size, index.substr(0, 10)},
        {"suffix range", b + "index.html", "GET", "Range: bytes=-5\r\n", 206, "content-length: 5",
         index.substr(index.size() - 5)},
        {"range clipped", b + "index.html", "GET", "Range: bytes=10-99999\r\n", 206,
         "content-range: bytes 10-" + std::to_string(index.size() - 1) + "/" + size,
         index.substr(10)},
        {"unsatisfiable range", b + "index.html", "GET", "Range: bytes=99999-\r\n", 416,
         "content-range: bytes */" + size, ""},
        {"several ranges answer whole", b + "index.html", "GET", "Range: bytes=0-1,4-5\r\n", 200,
         "", index},
        {"range with a matching If-Range", b + "index.html", "GET",
         "Range: bytes=0-9\r\nIf-Range: " + etag + "\r\n", 206, "", index.substr(0, 10)},
        {"range with a stale If-Range", b + "index.html", "GET",
         "Range: bytes=0-9\r\nIf-Range: \"old\"\r\n", 200, "", index},
        {"other method", b + "index.html", "POST", "Content-Length: 0\r\n", 405, "allow: GET, HEAD",
         ""},
        {"a name longer than NAME_MAX", b + std::string(300, 'a'), "GET", "", 414, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RawResponse r = Ask(c.target, c.method, c.headers);
        EXPECT_EQ(r.status, c.status) << r.bytes;
        EXPECT_TRUE(r.Has("date")) << r.bytes;
        if (!c.header.empty()) {
            // Splits at the first ": ", so a value may itself contain colons. For "allow: GET,
            // HEAD" the colon is at 5, the name is the first five characters and the value starts
            // at 7.
            const size_t colon = c.header.find(": ");
            EXPECT_EQ(r.Header(c.header.substr(0, colon)), c.header.substr(colon + 2)) << r.bytes;
        }
        // A plain truth check keeps a mismatch from printing two whole files; at most 2000 bytes
        // of the answer are shown.
        if (c.status == 200 || c.status == 206 || c.method == "HEAD" || c.status == 304) {
            EXPECT_TRUE(r.body == c.body) << r.bytes.substr(0, 2000);
        }
        // Holds whatever the row says, so a body listed by mistake in a 304 or HEAD row cannot
        // make a sent body pass.
        if (c.status == 304 || c.method == "HEAD") {
            EXPECT_EQ(r.body, "");
        }
    }
}

// These requests carry no Connection header, and HTTP/1.1 keeps a connection open by default, so a
// "close" in the answer is the server's own decision.
TEST_F(ResponsesTest, RefusalsOfTheRequestsFormGetTheirPage) {
    const std::string b = site_.base();
    struct Case {
        const char* name;
        std::string request;
        int status;
        const char* body;
        // Sets both how long the test reads and which Connection value it expects.
        bool closes;
    };
    // The same 9000 bytes give 414 in the target but 431 in a header field, so the refusal has to
    // tell which part was too long. The 413 row only declares its 2000000 bytes and sends none:
    // the answer must come from Content-Length alone, without waiting for the body.
    const Case cases[] = {
        {"other method", "DELETE " + b + "notes.txt HTTP/1.1\r\nHost: x\r\n\r\n", 405,
         "This server answers GET and HEAD only.\n", false},
        {"transfer coding", "GET " + b + "notes.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         501, "This server does not implement the request's transfer coding.\n", true},
        {"body past the bound",
         "POST " + b + "notes.txt HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", 413,
         "The request's body is larger than this server reads.\n", true},
        {"target past the head's bound", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
         414, "The request's target is longer than this server reads.\n", true},
        {"head past its bound",
         "GET " + b + "notes.txt HTTP/1.1\r\nCookie: " + std::string(9000, 'c') + "\r\n\r\n", 431,
         "The request's header fields are larger than this server reads.\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = support::connect_loopback(server_.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(support::send_all(fd, c.request));
        // Read until the server closes, or for a second when it keeps the
        // connection: the answer is there either way.
        const std::string bytes = support::recv_for(fd, c.closes ? 5s : 1s);
        ::close(fd);
        const RawResponse r = ParseResponse(bytes);
        EXPECT_EQ(r.status, c.status) << bytes.substr(0, 500);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.Header("connection"), c.closes ? "close" : "keep-alive");
        EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
        EXPECT_TRUE(r.Has("date"));
        // HTTP requires a 405 to name the methods the resource does allow.
        if (c.status == 405) {
            EXPECT_EQ(r.Header("allow"), "GET, HEAD");
        }
    }
}

// The secret's name is appended to most targets, so a path that did escape would find a real file.
// The exact status is checked too, which shows at what stage a target was turned away.
TEST_F(ResponsesTest, HostileTargetsNeverReachOutsideTheRoot) {
    const std::string b = site_.base();
    const std::string s = site_.secret_name();
    struct Case {
        const char* name;
        std::string target;
        int status;
    };
    // Malformed targets give 400, even "/..%2", where the dots alone would give 403. Decoding
    // happens once: %252e becomes the literal name %2e, which is simply missing, so 404. The bytes
    // c0 ae are an overlong UTF-8 form of the dot, 0x2e, and must be refused rather than read as
    // one. "/%2f" decodes to two slashes, and the rest is still looked up below the root. The last
    // row shows that links are not refused as such, only those leading outside.
    const Case cases[] = {
        {"plain dots", "/../" + s, 403},
        {"dots from the site", b + "../../" + s, 403},
        {"encoded dots", "/%2e%2e/" + s, 403},
        {"encoded dots upper case", "/%2E%2E/" + s, 403},
        {"one dot encoded", "/.%2e/" + s, 403},
        {"encoded slash after dots", "/..%2f" + s, 403},
        {"encoded slashes from the site", b + "..%2f..%2f" + s, 403},
        {"doubly encoded dots are a name", "/%252e%252e/" + s, 404},
        {"encoded backslash", "/..%5c" + s, 403},
        {"raw backslash", "/..\\" + s, 403},
        {"overlong dots", "/%c0%ae%c0%ae/" + s, 400},
        {"overlong dots and slash", "/%c0%ae%c0%ae%c0%af" + s, 400},
        {"three-byte overlong dots", "/%e0%80%ae%e0%80%ae/" + s, 400},
        {"NUL before an extension", b + "index.html%00.txt", 400},
        {"NUL alone", "/%00", 400},
        {"bad escape", "/%zz/" + s, 400},
        {"cut escape", "/..%2", 400},
        {"encoded line end", b + "index.html%0d%0aX-Injected:%201", 400},
        {"absolute form with dots", "http://127.0.0.1/%2e%2e/" + s, 403},
        {"a decoded absolute path stays below the root", "/%2f" + s, 404},
        {"link to a file outside", b + "out-link.txt", 403},
        {"link to a folder outside", b + "out-dir/" + s, 403},
        {"link to a folder outside, as a folder", b + "out-dir/", 403},
        {"link inside the root", b + "in-link.html", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* method : {"GET", "HEAD"}) {
            SCOPED_TRACE(method);
            const std::string bytes = Exchange(server_.port(), Request(c.target, method));
            const RawResponse r = ParseResponse(bytes, std::string(method) == "HEAD");
            EXPECT_EQ(r.status, c.status) << bytes;
            // Searches the raw bytes, so a secret in a header or behind a HEAD answer counts as
            // well as one in a body.
            EXPECT_EQ(bytes.find(site_.secret()), std::string::npos) << bytes;
            // The name stands unencoded in the line-end row's target, so this fails on a split
            // header and also on an answer that merely echoes the target.
            EXPECT_EQ(bytes.find("X-Injected"), std::string::npos) << bytes;
        }
    }
}

// Two ways to send an escape byte: percent-encoded, which is logged just as it was sent, and raw,
// which must be logged as the four characters \x1b.
TEST_F(ResponsesTest, AccessLinesEscapeWhatTheClientSent) {
    const std::string b = site_.base();
    Ask(b + "notes.txt?q=%1b[31m");
    // A raw escape byte in the query is refused, and the line shows it escaped.
    Exchange(server_.port(),
             "GET " + b + "a?\x1b[2J HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // Both lines are awaited before the log is read, because an answer can reach the client before
    // its access line is written.
    ASSERT_TRUE(server_.WaitForAccess(b + "notes.txt?q=%1b[31m"));
    ASSERT_TRUE(server_.WaitForAccess(b + "a?\\x1b[2J"));
    const std::string log = server_.Log();
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    // Without this flag the loop would pass on an empty list, or on one where the target was
    // parsed differently.
    bool found = false;
    for (const auto& l : server_.AccessLines()) {
        if (l.target == b + "notes.txt?q=%1b[31m") {
            found = true;
            EXPECT_EQ(l.method, "GET");
            EXPECT_EQ(l.status, 200);
            // The logged size counts the body alone, without the response head, so it equals the
            // file's size.
            EXPECT_EQ(l.body_bytes, static_cast<long long>(site_.content("notes.txt").size()));
            EXPECT_EQ(l.peer_ip, "127.0.0.1");
        }
        if (l.target == b + "a?\\x1b[2J") {
            EXPECT_EQ(l.status, 400);
        }
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace site_test
