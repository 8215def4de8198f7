// Both profiles through their one face, in one binary: the same request
// bytes go through a profile's parse, admission, resolution and answer, as
// the record chains them, over a small document root. Each row says what
// each profile answers, so a face that reached the other profile's parser,
// resolver or head builder, or the wrong buffer, fails here.
#include "http/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

// What one request came to: the answer's status line and the line that
// names its type (empty when there is none), whether a body follows the
// head, or the code the parse stopped with when nothing was built.
struct Answer {
    std::string status_line;
    std::string type_line;
    bool body = false;
    HTTP_CODE stopped = REQUEST_COMPLETE;
};

class ProfileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
        support::write_file(root_ / "a.txt", "plain text\n");
        ASSERT_EQ(mkdir((root_ / "d").c_str(), 0755), 0);
        support::write_file(root_ / "d/index.html", "<p>index</p>\n");
    }

    // The request as far as it fits the profile's buffer, parsed at once.
    Answer Run(const http_profile& profile, const std::string& request) {
        std::vector<char> buf(static_cast<size_t>(profile.buffer_size()), '\0');
        int32_t len = static_cast<int32_t>(std::min(request.size(), buf.size()));
        std::memcpy(buf.data(), request.data(), static_cast<size_t>(len));
        request_parser parser;
        parser.reset();
        testing::internal::CaptureStdout();
        HTTP_CODE code = parser.parse(profile, buf.data(), len);
        testing::internal::GetCapturedStdout();
        Answer answer;
        if (code == REQUEST_INCOMPLETE) {
            answer.stopped = code;
            return answer;
        }
        std::vector<char> path(profile.path_size(), '\0');
        resolved found{};
        if (code == REQUEST_COMPLETE) code = profile.admit(parser);
        if (code == REQUEST_COMPLETE) {
            code = profile.resolve(root_.path().c_str(), parser.m_target, path.data(), nullptr,
                                   &found, nullptr);
        }
        site_answer file{profile.status_of(code, found.site.status),
                         path.data(),
                         &found.st,
                         found.map,
                         found.site.raw_path,
                         found.site.raw_path_length,
                         found.site.query,
                         found.site.query_length};
        if (file.status == 200) file.type = media_type_of(file.path, std::strlen(file.path));
        response_head head;
        head.clear();
        response_vector out;
        out.clear();
        const bool built = profile.build_response(code, parser, file, head, out);
        release_mapping(found.map, found.entry, found.st.st_size);
        if (!built) {
            answer.stopped = code;
            return answer;
        }
        const std::string text(head.m_outbuf, static_cast<size_t>(head.m_out_len));
        answer.status_line = text.substr(0, text.find("\r\n"));
        const size_t type = text.find("Content-Type:");
        if (type != std::string::npos) {
            answer.type_line = text.substr(type, text.find("\r\n", type) - type);
        }
        // An error page's text sits in the head's buffer behind the blank line.
        const size_t blank = text.find("\r\n\r\n");
        answer.body = blank != std::string::npos && out.m_pending > static_cast<int64_t>(blank + 4);
        return answer;
    }

    support::TempDir root_;
};

TEST_F(ProfileTest, EachProfileAnswersByItsOwnRules) {
    const std::string long_head =
        "GET /a.txt HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(3000, 'c') + "\r\n\r\n";
    const Answer design_html{"HTTP/1.1 200 OK", "Content-Type:text/html", true};
    // The charset is the record's offer (site_answer::utf8), not made here.
    const Answer site_text{"HTTP/1.1 200 OK", "Content-Type: text/plain", true};
    const Answer design_400{"HTTP/1.1 400 Bad Request", "Content-Type:text/html", true};
    const Answer design_404{"HTTP/1.1 404 Not Found", "Content-Type:text/html", true};
    struct Case {
        const char* name;
        std::string request;
        Answer design;
        Answer site;
    };
    const Case cases[] = {
        {"a file", "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", design_html, site_text},
        {"HEAD",
         "HEAD /a.txt HTTP/1.1\r\nHost: x\r\n\r\n",
         design_400,
         {"HTTP/1.1 200 OK", "Content-Type: text/plain", false}},
        {"another method",
         "DELETE /a.txt HTTP/1.1\r\nHost: x\r\n\r\n",
         design_400,
         {"HTTP/1.1 405 Method Not Allowed", "Content-Type: text/plain; charset=utf-8", true}},
        {"HTTP/1.0", "GET /a.txt HTTP/1.0\r\n\r\n", design_400, site_text},
        {"a query", "GET /a.txt?v=2 HTTP/1.1\r\nHost: x\r\n\r\n", design_404, site_text},
        {"an escape", "GET /%61.txt HTTP/1.1\r\nHost: x\r\n\r\n", design_404, site_text},
        {"a folder",
         "GET /d/ HTTP/1.1\r\nHost: x\r\n\r\n",
         design_400,
         {"HTTP/1.1 200 OK", "Content-Type: text/html", true}},
        {"no Host",
         "GET /a.txt HTTP/1.1\r\n\r\n",
         design_html,
         {"HTTP/1.1 400 Bad Request", "Content-Type: text/plain; charset=utf-8", true}},
        // Past the design's 2048-byte buffer: never complete there.
        {"a long head", long_head, {"", "", false, REQUEST_INCOMPLETE}, site_text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const struct {
            const http_profile& profile;
            const Answer& want;
        } runs[] = {{design_profile(), c.design}, {site_profile(), c.site}};
        for (const auto& run : runs) {
            SCOPED_TRACE(run.profile.name());
            const Answer got = Run(run.profile, c.request);
            EXPECT_EQ(got.status_line, run.want.status_line);
            EXPECT_EQ(got.type_line, run.want.type_line);
            EXPECT_EQ(got.body, run.want.body);
            EXPECT_EQ(got.stopped, run.want.stopped);
        }
    }
}

}  // namespace
