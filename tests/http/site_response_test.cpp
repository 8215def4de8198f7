// The site build's response heads and what the gather vector sends, built
// from a file's status and bytes without any socket.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>

#include "http/response.h"
#include "http/validators.h"

namespace {

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr time_t MTIME = 784111777;
const std::string BODY = "0123456789abcdefghij";  // 20 bytes

struct Built {
    bool ok;
    std::string status_line;
    std::map<std::string, std::string> headers;
    std::string head;
    std::string sent;  // what the vector covers after the head
    response_head record;
};

class SiteResponseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        st_.st_ino = 0x42;
        st_.st_size = static_cast<off_t>(BODY.size());
        st_.st_mtim.tv_sec = MTIME;
        st_.st_mtim.tv_nsec = 7;
        char tag[ETAG_SIZE];
        format_etag(st_, "", tag);
        etag_ = tag;
        body_ = BODY;
    }

    Built Build(const site_answer& answer, const site_request& request) {
        response_head head;
        response_vector out;
        head.clear();
        out.clear();
        Built b{build_site_response(answer, request, head, out), "", {}, "", "", head};
        b.record = head;
        b.head.assign(head.m_outbuf, static_cast<size_t>(head.m_out_len));
        const size_t first = b.head.find("\r\n");
        b.status_line = b.head.substr(0, first);
        for (size_t at = first + 2; at < b.head.size();) {
            const size_t eol = b.head.find("\r\n", at);
            if (eol == at) break;
            const std::string line = b.head.substr(at, eol - at);
            const size_t colon = line.find(": ");
            b.headers[line.substr(0, colon)] = line.substr(colon + 2);
            at = eol + 2;
        }
        // The vector covers the head (element 0) then the body (element 1).
        EXPECT_EQ(out.m_vec[0].iov_base, static_cast<void*>(head.m_outbuf));
        EXPECT_EQ(out.m_vec[0].iov_len, static_cast<size_t>(head.m_out_len));
        std::string after_head = b.head.substr(b.head.find("\r\n\r\n") + 4);
        if (out.m_vec_count == 2) {
            after_head +=
                std::string(static_cast<const char*>(out.m_vec[1].iov_base), out.m_vec[1].iov_len);
        }
        b.sent = after_head;
        EXPECT_EQ(out.m_pending,
                  static_cast<int64_t>(head.m_out_len) +
                      (out.m_vec_count == 2 ? static_cast<int64_t>(out.m_vec[1].iov_len) : 0));
        return b;
    }

    site_answer File(const char* path = "docroot/dir/page.html", bool utf8 = true) {
        site_answer answer{200, path, &st_, body_.data(), nullptr, 0, nullptr, 0};
        answer.utf8 = utf8;
        answer.type = media_type_of(path, std::strlen(path));
        return answer;
    }

    // The same file, offering a gzip form of it (made from the file: the
    // file's own status names it).
    site_answer Coded(const char* path = "docroot/dir/page.html") {
        site_answer answer = File(path);
        answer.coding = content_coding::gzip;
        answer.coded = CODED.data();
        answer.coded_size = static_cast<int64_t>(CODED.size());
        answer.coded_st = &st_;
        return answer;
    }
    const std::string CODED = "\x1f\x8b-not-really";

    struct stat st_ {};
    std::string etag_;
    std::string body_;
};

site_request Get(bool keep_alive = true) {
    return {false, keep_alive, nullptr, nullptr, nullptr, nullptr};
}

TEST_F(SiteResponseTest, AFileWithItsTypeAndValidators) {
    const Built b = Build(File(), Get());
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(b.headers.at("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(b.headers.at("Content-Length"), "20");
    EXPECT_EQ(b.headers.at("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(b.headers.at("ETag"), etag_);
    EXPECT_EQ(b.headers.at("Accept-Ranges"), "bytes");
    EXPECT_EQ(b.headers.at("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(b.headers.at("Connection"), "keep-alive");
    time_t date = 0;
    EXPECT_TRUE(parse_http_date(b.headers.at("Date").c_str(), time(nullptr), &date));
    EXPECT_LE(std::abs(static_cast<long>(date - time(nullptr))), 2);
    EXPECT_EQ(b.sent, BODY);
    EXPECT_EQ(b.record.m_status, 200);
    EXPECT_EQ(b.record.m_body_bytes, 20);

    const Built closing = Build(File("/r/x.PNG"), Get(false));
    EXPECT_EQ(closing.headers.at("Connection"), "close");
    EXPECT_EQ(closing.headers.at("Content-Type"), "image/png");
}

TEST_F(SiteResponseTest, CharsetOnlyForTextThatIsUtf8) {
    struct Case {
        const char* path;
        bool utf8;
        const char* type;
    };
    const Case cases[] = {
        {"/a.html", true, "text/html; charset=utf-8"},
        {"/a.html", false, "text/html"},
        {"/a.css", false, "text/css"},
        {"/a.json", true, "application/json"},
        {"/a.png", true, "image/png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.utf8 ? " utf-8" : " not utf-8"));
        EXPECT_EQ(Build(File(c.path, c.utf8), Get()).headers.at("Content-Type"), c.type);
    }
}

TEST_F(SiteResponseTest, SendsTheOfferedFormUnlessARangeAsks) {
    const std::string coded_tag = etag_.substr(0, etag_.size() - 1) + "-gz\"";
    struct Case {
        const char* name;
        bool offered;
        bool head;
        const char* path;
        std::string if_none_match;  // empty: absent
        const char* range;          // null: absent
        const char* status_line;
        const char* encoding;  // null: no Content-Encoding
        std::string etag;
        bool vary;
        std::string sent;
    };
    const std::string gz = CODED;
    const Case cases[] = {
        {"form sent", true, false, "/a.html", "", nullptr, "HTTP/1.1 200 OK", "gzip", coded_tag,
         true, gz},
        {"form for HEAD", true, true, "/a.html", "", nullptr, "HTTP/1.1 200 OK", "gzip", coded_tag,
         true, ""},
        {"form's tag matches", true, false, "/a.html", coded_tag, nullptr,
         "HTTP/1.1 304 Not Modified", nullptr, coded_tag, true, ""},
        {"the bytes' tag is not the form's", true, false, "/a.html", etag_, nullptr,
         "HTTP/1.1 200 OK", "gzip", coded_tag, true, gz},
        {"a range gets the bytes", true, false, "/a.html", "", "bytes=0-3",
         "HTTP/1.1 206 Partial Content", nullptr, etag_, true, "0123"},
        {"the bytes' tag matches a ranged request", true, false, "/a.html", etag_, "bytes=0-3",
         "HTTP/1.1 304 Not Modified", nullptr, etag_, true, ""},
        {"nothing offered, still varies", false, false, "/a.html", "", nullptr, "HTTP/1.1 200 OK",
         nullptr, etag_, true, BODY},
        {"an image does not vary", false, false, "/a.png", "", nullptr, "HTTP/1.1 200 OK", nullptr,
         etag_, false, BODY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        site_request request = Get();
        request.head = c.head;
        request.if_none_match = c.if_none_match.empty() ? nullptr : c.if_none_match.c_str();
        request.range = c.range;
        const Built b = Build(c.offered ? Coded(c.path) : File(c.path), request);
        ASSERT_TRUE(b.ok);
        EXPECT_EQ(b.status_line, c.status_line);
        EXPECT_EQ(b.headers.count("Content-Encoding") != 0, c.encoding != nullptr);
        if (c.encoding != nullptr) {
            EXPECT_EQ(b.headers.at("Content-Encoding"), c.encoding);
            EXPECT_EQ(b.headers.at("Content-Length"), std::to_string(gz.size()));
            // Ranges are of the bytes as they are, which this answer is not.
            EXPECT_EQ(b.headers.count("Accept-Ranges"), 0u);
        }
        EXPECT_EQ(b.headers.at("ETag"), c.etag);
        EXPECT_EQ(b.headers.count("Vary") != 0, c.vary);
        if (c.vary) {
            EXPECT_EQ(b.headers.at("Vary"), "Accept-Encoding");
        }
        EXPECT_EQ(b.sent, c.sent);
        EXPECT_EQ(b.record.m_body_bytes, static_cast<int64_t>(c.sent.size()));
    }
}

TEST_F(SiteResponseTest, APrecompressedFormIsTaggedFromItsOwnStatus) {
    struct stat sibling = st_;
    sibling.st_size = 9;
    sibling.st_mtim.tv_sec = MTIME + 60;
    site_answer answer = Coded();
    answer.coding = content_coding::br;
    answer.coded_st = &sibling;
    const Built b = Build(answer, Get());
    char tag[ETAG_SIZE];
    format_etag(sibling, "-br", tag);
    EXPECT_EQ(b.headers.at("ETag"), tag);
    EXPECT_EQ(b.headers.at("Content-Encoding"), "br");
    // The file's own time stays its Last-Modified.
    EXPECT_EQ(b.headers.at("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST_F(SiteResponseTest, ConditionsAndRanges) {
    struct Case {
        const char* name;
        bool head;
        std::string if_none_match;  // empty: absent
        std::string if_modified_since;
        std::string range;
        std::string if_range;
        const char* status_line;
        const char* content_range;  // null: no such header
        const char* length;         // null: no such header
        std::string sent;
    };
    const Case cases[] = {
        {"plain GET", false, "", "", "", "", "HTTP/1.1 200 OK", nullptr, "20", BODY},
        {"HEAD", true, "", "", "", "", "HTTP/1.1 200 OK", nullptr, "20", ""},
        {"tag matches", false, etag_, "", "", "", "HTTP/1.1 304 Not Modified", nullptr, nullptr,
         ""},
        {"tag matches for HEAD", true, etag_, "", "", "", "HTTP/1.1 304 Not Modified", nullptr,
         nullptr, ""},
        {"tag matches, and a range", false, etag_, "", "bytes=0-1", "", "HTTP/1.1 304 Not Modified",
         nullptr, nullptr, ""},
        {"other tag", false, "\"x\"", "", "", "", "HTTP/1.1 200 OK", nullptr, "20", BODY},
        {"not modified since", false, "", "Sun, 06 Nov 1994 08:49:37 GMT", "", "",
         "HTTP/1.1 304 Not Modified", nullptr, nullptr, ""},
        {"modified since", false, "", "Sat, 05 Nov 1994 08:49:37 GMT", "", "", "HTTP/1.1 200 OK",
         nullptr, "20", BODY},
        {"range", false, "", "", "bytes=2-5", "", "HTTP/1.1 206 Partial Content", "bytes 2-5/20",
         "4", "2345"},
        {"open range", false, "", "", "bytes=15-", "", "HTTP/1.1 206 Partial Content",
         "bytes 15-19/20", "5", "fghij"},
        {"suffix range", false, "", "", "bytes=-3", "", "HTTP/1.1 206 Partial Content",
         "bytes 17-19/20", "3", "hij"},
        // As for GET, without the body.
        {"range for HEAD", true, "", "", "bytes=2-5", "", "HTTP/1.1 206 Partial Content",
         "bytes 2-5/20", "4", ""},
        {"unsatisfiable for HEAD", true, "", "", "bytes=20-", "",
         "HTTP/1.1 416 Range Not Satisfiable", "bytes */20", "43", ""},
        {"several ranges", false, "", "", "bytes=0-1,3-4", "", "HTTP/1.1 200 OK", nullptr, "20",
         BODY},
        {"unsatisfiable", false, "", "", "bytes=20-", "", "HTTP/1.1 416 Range Not Satisfiable",
         "bytes */20", "43", "The requested range lies outside the file.\n"},
        {"If-Range holds", false, "", "", "bytes=0-0", etag_, "HTTP/1.1 206 Partial Content",
         "bytes 0-0/20", "1", "0"},
        {"If-Range stale", false, "", "", "bytes=0-0", "\"old\"", "HTTP/1.1 200 OK", nullptr, "20",
         BODY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto opt = [](const std::string& v) { return v.empty() ? nullptr : v.c_str(); };
        const site_request request{
            c.head,       true,           opt(c.if_none_match), opt(c.if_modified_since),
            opt(c.range), opt(c.if_range)};
        const Built b = Build(File(), request);
        ASSERT_TRUE(b.ok);
        EXPECT_EQ(b.status_line, c.status_line);
        EXPECT_EQ(b.headers.count("Content-Range") != 0, c.content_range != nullptr);
        if (c.content_range != nullptr) {
            EXPECT_EQ(b.headers.at("Content-Range"), c.content_range);
        }
        EXPECT_EQ(b.headers.count("Content-Length") != 0, c.length != nullptr);
        if (c.length != nullptr) {
            EXPECT_EQ(b.headers.at("Content-Length"), c.length);
        }
        EXPECT_EQ(b.sent, c.sent);
        EXPECT_EQ(b.record.m_body_bytes, static_cast<int64_t>(c.sent.size()));
        // Every answer about the file names its validators.
        EXPECT_EQ(b.headers.count("ETag") != 0, b.record.m_status != 416);
        EXPECT_TRUE(b.headers.count("Date"));
    }
}

TEST_F(SiteResponseTest, PagesForEverythingElse) {
    struct Case {
        int status;
        const char* status_line;
        const char* extra;  // a header the page must carry, "Name: value"
        const char* body;
    };
    const Case cases[] = {
        {301, "HTTP/1.1 301 Moved Permanently", "Location: /a%20b/?q=1",
         "The folder's address ends in a slash; see Location.\n"},
        {400, "HTTP/1.1 400 Bad Request", nullptr,
         "Your request has bad syntax or is inherently impossible to satisfy.\n"},
        {403, "HTTP/1.1 403 Forbidden", nullptr,
         "You do not have permission to get file from this server.\n"},
        {404, "HTTP/1.1 404 Not Found", nullptr,
         "The requested file was not found on this server.\n"},
        {405, "HTTP/1.1 405 Method Not Allowed", "Allow: GET, HEAD",
         "This server answers GET and HEAD only.\n"},
        {413, "HTTP/1.1 413 Content Too Large", nullptr,
         "The request's body is larger than this server reads.\n"},
        {414, "HTTP/1.1 414 URI Too Long", nullptr,
         "The request's target is longer than this server reads.\n"},
        {431, "HTTP/1.1 431 Request Header Fields Too Large", nullptr,
         "The request's header fields are larger than this server reads.\n"},
        {500, "HTTP/1.1 500 Internal Error", nullptr,
         "There was an unusual problem serving the requested file.\n"},
        {501, "HTTP/1.1 501 Not Implemented", nullptr,
         "This server does not implement the request's transfer coding.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const char raw[] = "/a%20b";
        const char query[] = "?q=1";
        const site_answer answer{c.status, nullptr, nullptr, nullptr, raw, 6, query, 4};
        for (bool head : {false, true}) {
            SCOPED_TRACE(head ? "HEAD" : "GET");
            const Built b = Build(answer, {head, false, nullptr, nullptr, nullptr, nullptr});
            ASSERT_TRUE(b.ok);
            EXPECT_EQ(b.status_line, c.status_line);
            EXPECT_EQ(b.headers.at("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(b.headers.at("X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(b.headers.at("Connection"), "close");
            EXPECT_TRUE(b.headers.count("Date"));
            EXPECT_EQ(b.headers.at("Content-Length"), std::to_string(std::strlen(c.body)));
            if (c.extra != nullptr) {
                const std::string extra = c.extra;
                const size_t colon = extra.find(": ");
                EXPECT_EQ(b.headers.at(extra.substr(0, colon)), extra.substr(colon + 2));
            }
            EXPECT_EQ(b.sent, head ? "" : c.body);
            EXPECT_EQ(b.record.m_status, c.status);
        }
    }
}

TEST_F(SiteResponseTest, ARedirectTooLongForTheHeadIs414) {
    const std::string query = "?" + std::string(600, 'q');
    const char raw[] = "/dir";
    const site_answer answer{301, nullptr, nullptr, nullptr, raw, 4, query.data(), query.size()};
    const Built b = Build(answer, Get());
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.status_line, "HTTP/1.1 414 URI Too Long");
    EXPECT_EQ(b.headers.count("Location"), 0u);

    const site_answer no_query{301, nullptr, nullptr, nullptr, raw, 4, nullptr, 0};
    EXPECT_EQ(Build(no_query, Get()).headers.at("Location"), "/dir/");
}

TEST_F(SiteResponseTest, ARedirectNeverLeadsToAnotherHost) {
    struct Case {
        const char* raw;
        const char* location;
    };
    const Case cases[] = {
        {"/dir", "/dir/"},
        {"//evil.example", "/evil.example/"},
        {"///evil.example/x", "/evil.example/x/"},
        {"/\\evil.example", "/evil.example/"},
        {"/%2F%2Fevil.example", "/%2F%2Fevil.example/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        const site_answer answer{301,     nullptr, nullptr, nullptr, c.raw, std::strlen(c.raw),
                                 nullptr, 0};
        EXPECT_EQ(Build(answer, Get()).headers.at("Location"), c.location);
    }
}

TEST_F(SiteResponseTest, StatusOfTheDefaultCodes) {
    EXPECT_EQ(site_status_of(RESOURCE_MAPPED, 0), 200);
    EXPECT_EQ(site_status_of(REQUEST_MALFORMED, 0), 400);
    EXPECT_EQ(site_status_of(RESOURCE_DENIED, 0), 403);
    EXPECT_EQ(site_status_of(RESOURCE_MISSING, 0), 404);
    EXPECT_EQ(site_status_of(SERVER_FAULT, 0), 500);
    EXPECT_EQ(site_status_of(REQUEST_MALFORMED, 301), 301);
    EXPECT_EQ(site_status_of(REQUEST_MALFORMED, 414), 414);
    EXPECT_EQ(site_status_of(METHOD_NOT_ALLOWED, 0), 405);
    EXPECT_EQ(site_status_of(PAYLOAD_TOO_LARGE, 0), 413);
    EXPECT_EQ(site_status_of(URI_TOO_LONG, 0), 414);
    EXPECT_EQ(site_status_of(HEADERS_TOO_LARGE, 0), 431);
    EXPECT_EQ(site_status_of(NOT_IMPLEMENTED, 0), 501);
    EXPECT_EQ(site_status_of(REQUEST_INCOMPLETE, 0), 0);
    EXPECT_EQ(site_status_of(REQUEST_COMPLETE, 0), 0);
    response_head head;
    response_vector out;
    head.clear();
    out.clear();
    EXPECT_FALSE(build_site_response({0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0}, Get(),
                                     head, out));
}

}  // namespace
