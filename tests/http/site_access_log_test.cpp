// The site build's access line, and the escaping that keeps a client from
// forging log lines or terminal escapes through its target.
#include <gtest/gtest.h>

#include <string>

#include "http/access_log.h"
#include "tests/http/conn_fixture.h"

namespace {

std::string Escape(const std::string& text, size_t room = 256) {
    std::string out(room + 4, '#');
    const size_t n = escape_log_text(text.data(), text.size(), out.data(), room);
    EXPECT_EQ(out[n], '\0');
    EXPECT_EQ(out.substr(room), "####");
    return out.substr(0, n);
}

TEST(AccessLogTest, EscapesWhatCouldForgeALineOrSteerATerminal) {
    struct Case {
        const char* name;
        std::string text;
        const char* expected;
    };
    const Case cases[] = {
        {"plain", "/index.html?v=2", "/index.html?v=2"},
        {"percent escapes stay as sent", "/my%20file", "/my%20file"},
        {"valid UTF-8 stays", "/caf\xc3\xa9", "/caf\xc3\xa9"},
        {"four-byte UTF-8 stays", "/\xf0\x9f\x98\x80", "/\xf0\x9f\x98\x80"},
        {"line feed", "/a\nb", "/a\\x0ab"},
        {"carriage return and a forged line", "/a\r\n2026-01-01 [info] : x",
         "/a\\x0d\\x0a2026-01-01 [info] : x"},
        {"terminal escape", "/\x1b[2J", "/\\x1b[2J"},
        {"NUL", std::string("/a\0b", 4), "/a\\x00b"},
        {"delete", "/a\x7f", "/a\\x7f"},
        {"quote", "/a\"b", "/a\\x22b"},
        {"backslash", "/a\\x0a", "/a\\x5cx0a"},
        {"C1 control as UTF-8",
         "/\xc2\x9b"
         "31m",
         "/\\xc2\\x9b31m"},
        {"just past the C1 controls", "/\xc2\xa0", "/\xc2\xa0"},
        {"Latin-1 byte", "/caf\xe9", "/caf\\xe9"},
        {"lone continuation byte", "/\x80", "/\\x80"},
        {"overlong dot", "/\xc0\xae", "/\\xc0\\xae"},
        {"surrogate", "/\xed\xa0\x80", "/\\xed\\xa0\\x80"},
        {"truncated sequence", "/\xe2\x82", "/\\xe2\\x82"},
        {"truncated before ASCII", "/\xe2\x82x", "/\\xe2\\x82x"},
        {"0xff", "/\xff", "/\\xff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Escape(c.text), c.expected);
    }
}

TEST(AccessLogTest, CutsALongTextAtACharacterAndSaysSo) {
    // Room 12: eleven bytes and the zero.
    struct Case {
        const char* name;
        std::string text;
        const char* expected;
    };
    const Case cases[] = {
        {"fits exactly", "/0123456789", "/0123456789"},
        {"one byte more", "/0123456789a", "/0123456..."},
        {"escape not split", "/0123\n56789", "/0123..."},
        {"escape fits before the mark", "/0\n3456789a", "/0\\x0a34..."},
        {"UTF-8 not split", "/012345\xc3\xa9xxx", "/012345..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Escape(c.text, 12), c.expected);
    }
    EXPECT_EQ(Escape("/abc", 1), "");
    EXPECT_EQ(Escape("/abcdef", 4), "...");
}

TEST(AccessLogTest, WritesOneInfoLine) {
    const std::string target = "/a\r\nforged line\x1b[0m?q=1";
    log_access(conn_test::Peer("192.0.2.7", 50001), "GET", target.data(), target.size(), 200, 1234,
               57);
    const std::string log = conn_test::LogText();
    const std::string line =
        "[info] : 192.0.2.7:50001 \"GET /a\\x0d\\x0aforged line\\x1b[0m?q=1\" 200 1234 57us\n";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find("\nforged line"), std::string::npos);

    // Only the given length of the target counts; the method is escaped too.
    log_access(conn_test::Peer("10.0.0.1", 1), "BR\nEW", "/tea?x", 4, 405, 0, 0);
    EXPECT_NE(conn_test::LogText().find("[info] : 10.0.0.1:1 \"BR\\x0aEW /tea\" 405 0 0us\n"),
              std::string::npos)
        << conn_test::LogText();
}

}  // namespace
