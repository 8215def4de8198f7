// The site build's target decoding: query and fragment cut, escapes decoded,
// and no spelling of the path leading out of the document root.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/target_decode.h"

namespace {

// These short names fill the verdict column of the tables below; OK also decides whether a decoded
// path is compared.
constexpr target_verdict OK = target_verdict::ok;
constexpr target_verdict BAD = target_verdict::malformed;
constexpr target_verdict OUT = target_verdict::outside_root;
constexpr target_verdict LONG = target_verdict::too_long;

// The two strings are copies, so they outlive the buffer and the target. The tests pass temporary
// strings to Decode, so result.query no longer points at live text once the call is over, and may
// only be compared with null.
struct Decoded {
    decoded_target result;
    std::string path;
    std::string query;  // copied: result.query points into the target
};

// The buffer is eight bytes longer than the room the decoder is told about, and filled with '#'.
// With room 10 it has 18 bytes, and bytes 10 to 17 must still be '#' afterwards, whatever the
// verdict.
Decoded Decode(const std::string& target, size_t room = 200) {
    std::string out(room + 8, '#');
    const decoded_target d = decode_target(target.c_str(), out.data(), room);
    // The query is copied by its length because no zero ends it: in "/sub?v=2#frag" it is the four
    // bytes "?v=2", and "#frag" follows directly. A null query becomes an empty string here.
    Decoded r{d, "", d.query != nullptr ? std::string(d.query, d.query_length) : ""};
    if (d.verdict == OK) {
        EXPECT_EQ(out[d.length], '\0');
        // Cut at the reported length, not at the first zero, so a zero inside the path would make
        // it differ from the expected text.
        r.path = out.substr(0, d.length);
    }
    // Never a byte written past the room it was given.
    EXPECT_EQ(out.substr(room), std::string(8, '#'));
    return r;
}

// The verdict has to be reached on the decoded bytes: "/a%2f..%2f..%2fx" becomes "/a/../../x" and
// is refused just like the raw spelling. Escapes are decoded once, so "/100%25" ends as "/100%".
TEST(TargetDecodeTest, Paths) {
    struct Case {
        const char* name;
        const char* target;
        target_verdict verdict;
        // Null in the rows with another verdict, where the loop does not read it.
        const char* path;  // when ok
    };
    // Rows come in three groups: accepted, leading out of the root, malformed. Neighbours mark the
    // borders: "/a.." is a plain name, but "/a\.." is refused because a backslash separates
    // segments too. Overlong dots are malformed rather than outside the root, and a control byte
    // is refused even in the query or fragment, which are otherwise cut off.
    const Case cases[] = {
        {"plain", "/index.html", OK, "/index.html"},
        {"root", "/", OK, "/"},
        {"folder", "/sub/", OK, "/sub/"},
        {"space", "/my%20file.html", OK, "/my file.html"},
        {"UTF-8", "/caf%C3%A9.html", OK, "/caf\xc3\xa9.html"},
        {"lower-case hex", "/caf%c3%a9.html", OK, "/caf\xc3\xa9.html"},
        {"raw UTF-8", "/caf\xc3\xa9.html", OK, "/caf\xc3\xa9.html"},
        {"four-byte UTF-8", "/%F0%9F%98%80", OK, "/\xf0\x9f\x98\x80"},
        {"encoded percent", "/100%25", OK, "/100%"},
        {"encoded question mark is a name", "/a%3Fb", OK, "/a?b"},
        {"plus stays a plus", "/a+b", OK, "/a+b"},
        {"encoded slash separates", "/sub%2Findex.html", OK, "/sub/index.html"},
        {"query cut", "/index.html?v=2", OK, "/index.html"},
        {"empty query cut", "/index.html?", OK, "/index.html"},
        {"fragment cut", "/index.html#top", OK, "/index.html"},
        {"query then fragment", "/a?x=1#y", OK, "/a"},
        {"escapes in the query are not looked at", "/a?%zz", OK, "/a"},
        {"single dot segment", "/./a", OK, "/./a"},
        {"three dots is a name", "/.../a", OK, "/.../a"},
        {"dots inside a name", "/a..b", OK, "/a..b"},
        {"dots at the start of a name", "/..a", OK, "/..a"},
        {"dots at the end of a name", "/a..", OK, "/a.."},

        {"dot dot", "/..", OUT, nullptr},
        {"dot dot then slash", "/../etc/passwd", OUT, nullptr},
        {"dot dot inside", "/a/../../x", OUT, nullptr},
        {"encoded dots", "/%2e%2e/etc/passwd", OUT, nullptr},
        {"encoded dots upper case", "/%2E%2E/x", OUT, nullptr},
        {"one dot encoded", "/.%2e/x", OUT, nullptr},
        {"encoded slash after dots", "/..%2fetc%2fpasswd", OUT, nullptr},
        {"encoded slash before dots", "/a%2f..%2f..%2fx", OUT, nullptr},
        {"backslash after dots", "/..\\etc\\passwd", OUT, nullptr},
        {"encoded backslash after dots", "/..%5cetc", OUT, nullptr},
        {"backslash before dots", "/a\\..", OUT, nullptr},
        {"dot dot before the query", "/..?x", OUT, nullptr},

        {"overlong dot", "/%c0%ae%c0%ae/x", BAD, nullptr},
        {"overlong slash", "/..%c0%afx", BAD, nullptr},
        {"three-byte overlong dot", "/%e0%80%ae%e0%80%ae/x", BAD, nullptr},
        {"lone continuation byte", "/%80", BAD, nullptr},
        {"truncated sequence at the end", "/caf%C3", BAD, nullptr},
        {"truncated sequence before a slash", "/caf%C3/x", BAD, nullptr},
        {"surrogate", "/%ed%a0%80", BAD, nullptr},
        {"past U+10FFFF", "/%f4%90%80%80", BAD, nullptr},
        {"byte 0xff", "/%ff", BAD, nullptr},
        {"raw Latin-1", "/caf\xe9", BAD, nullptr},
        {"NUL", "/a%00.html", BAD, nullptr},
        {"encoded line feed", "/a%0a", BAD, nullptr},
        {"encoded carriage return", "/a%0D%0AX: y", BAD, nullptr},
        {"encoded escape", "/a%1b[31m", BAD, nullptr},
        {"encoded delete", "/a%7f", BAD, nullptr},
        {"raw control byte", "/a\x01", BAD, nullptr},
        {"raw control byte in the query", "/a?\x01", BAD, nullptr},
        {"raw control byte in the fragment", "/a#\x1b", BAD, nullptr},
        {"percent alone", "/a%", BAD, nullptr},
        {"one hex digit", "/a%4", BAD, nullptr},
        {"one hex digit before the query", "/a%4?x", BAD, nullptr},
        {"not hex", "/a%zz", BAD, nullptr},
        {"second digit not hex", "/a%4g", BAD, nullptr},
        {"bad escape before dots", "/%zz/../x", BAD, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's text becomes a string up to its first zero, so a zero byte can be tested only
        // in its escaped form, %00.
        const Decoded d = Decode(c.target);
        EXPECT_EQ(d.result.verdict, c.verdict);
        if (c.verdict == OK) {
            EXPECT_EQ(d.path, c.path);
        }
    }
}

// The raw length counts the path as it was sent: "/my%20dir" is 9 bytes although it decodes to 7.
// The query keeps its question mark and its escapes.
TEST(TargetDecodeTest, QueryAndRawPathAreKeptForARedirect) {
    struct Case {
        const char* target;
        size_t raw_path_length;
        const char* query;  // null: none
    };
    // "/sub?" has a query of one byte, which is not the same as none. A question mark after '#'
    // belongs to the fragment and starts no query.
    const Case cases[] = {
        {"/sub", 4, nullptr},
        {"/sub?v=2", 4, "?v=2"},
        {"/my%20dir?a=1&b=%20", 9, "?a=1&b=%20"},
        {"/sub?", 4, "?"},
        {"/sub?v=2#frag", 4, "?v=2"},
        {"/sub#frag?not-a-query", 4, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const Decoded d = Decode(c.target);
        ASSERT_EQ(d.result.verdict, OK);
        EXPECT_EQ(d.result.raw_path_length, c.raw_path_length);
        if (c.query == nullptr) {
            EXPECT_EQ(d.result.query, nullptr);
            EXPECT_EQ(d.result.query_length, 0u);
        } else {
            // The pointer is checked first because the copy in d.query would be empty for a null
            // query as well.
            ASSERT_NE(d.result.query, nullptr);
            EXPECT_EQ(d.query, c.query);
        }
    }
}

// A slash and eight letters make nine bytes, which with the zero fill the room of 10; a ninth
// letter is one too many. Eight "%61" escapes are 24 bytes raw but eight decoded, so they fit.
TEST(TargetDecodeTest, LengthIsMeasuredAfterDecoding) {
    // Room 10: nine bytes and the zero.
    struct Case {
        const char* name;
        std::string target;
        target_verdict verdict;
    };
    // The last three rows fix which verdict wins: malformed over too long, and too long over
    // outside the root. The decoder therefore has to go on checking the target, query included,
    // after the room has run out.
    const Case cases[] = {
        {"exactly fits", "/" + std::string(8, 'a'), OK},
        {"one too many", "/" + std::string(9, 'a'), LONG},
        {"escapes shrink to fit", "/%61%61%61%61%61%61%61%61", OK},
        {"a long query does not count", "/aaaa?" + std::string(100, 'q'), OK},
        {"too long and dot dot", "/../" + std::string(20, 'a'), LONG},
        {"too long and malformed", "/" + std::string(20, 'a') + "%zz", BAD},
        {"too long and a control byte in the query", "/" + std::string(20, 'a') + "?\x01", BAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Decode checks its guard bytes here too, so the rows that are too long also show that
        // nothing is written past the room.
        EXPECT_EQ(Decode(c.target, 10).result.verdict, c.verdict);
    }
}

}  // namespace
