// The site build's access line, and the escaping that keeps a client from
// forging log lines or terminal escapes through what it sends.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "http/access_log.h"
#include "tests/http/conn_fixture.h"

namespace {

// Calls escape_log_text with a buffer of room bytes followed by four '#' as a fence. The result is
// the text's length without its closing zero, and that zero has to fit within room. A write past
// the limit would damage the fence and fail the check.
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
    // Well-formed UTF-8 stays readable, while control characters, quotes, backslashes and bytes
    // that form no valid sequence become \x and two hex digits. The backslash has to be escaped
    // too: otherwise a client sending the four characters \x0a would look the same as one sending
    // a line feed. U+009B is valid UTF-8 but starts a terminal command, so both its bytes are
    // escaped; U+00A0, past that range, is kept.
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
    // A text that does not fit in eleven bytes keeps whole pieces up to eight, then gets "...". In
    // the third row "/0123" is 5 bytes and the escape would make 9, so it is left out entirely; in
    // the fourth "/0" and the escape make 6, and "34" fills up to 8.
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
    // Room for the zero alone gives an empty text. With room 4 the mark takes the three bytes
    // there are and nothing of the text remains.
    EXPECT_EQ(Escape("/abc", 1), "");
    EXPECT_EQ(Escape("/abcdef", 4), "...");
}

// 26 Dec 2026 02:40:00 UTC.
constexpr time_t kWhen = 1798252800;

sockaddr_in6 Peer6(const char* ip) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    // A port is set so that a line which printed it would not match.
    addr.sin6_port = htons(443);
    inet_pton(AF_INET6, ip, &addr.sin6_addr);
    return addr;
}

std::string Line(const access_entry& entry, time_t now = kWhen) {
    // The old content must be replaced and not added to, so the string starts out non-empty.
    std::string out = "left over";
    format_access_line(entry, now, out);
    return out;
}

TEST(AccessLogTest, CombinedLineWithTheRequestTime) {
    const sockaddr_in v4 = conn_test::Peer("192.0.2.7", 50001);
    const auto* peer = reinterpret_cast<const sockaddr*>(&v4);
    const std::string long_line = "GET /" + std::string(3000, 'a') + " HTTP/1.1";
    // The length is given because the text contains a zero byte, at which a plain C string would
    // end. The entries below point into these strings and into v4 without owning them, so the
    // locals must outlive the calls.
    const std::string broken("GET /a\r\nforged\x1b[0m\x00\xff \"q\" \\ HTTP/1.1", 35);
    struct Case {
        const char* name;
        access_entry entry;
        const char* expected;
    };
    // A null header prints as "-", an empty one as "", which keeps absent and empty apart. The
    // last number is in microseconds and is cut, not rounded, to milliseconds: 1234567 gives 1.234
    // and 57 gives 0.000. Negative sizes and times print as zero.
    const Case cases[] = {
        {"plain, headers absent",
         {peer, "GET /index.html HTTP/1.1", 24, 200, 1234, nullptr, nullptr, 57},
         "192.0.2.7 - - [26/Dec/2026:02:40:00 +0000] \"GET /index.html HTTP/1.1\" 200 1234 "
         "\"-\" \"-\" 0.000\n"},
        {"referer and agent, time to the millisecond",
         {peer, "GET / HTTP/1.0", 14, 304, 0, "http://example.com/a b", "curl/7.88.1", 1234567},
         "192.0.2.7 - - [26/Dec/2026:02:40:00 +0000] \"GET / HTTP/1.0\" 304 0 "
         "\"http://example.com/a b\" \"curl/7.88.1\" 1.234\n"},
        {"empty header values stay empty",
         {peer, "GET / HTTP/1.1", 14, 200, 5, "", "", 1000},
         "192.0.2.7 - - [26/Dec/2026:02:40:00 +0000] \"GET / HTTP/1.1\" 200 5 \"\" \"\" "
         "0.001\n"},
        {"what the client sent is escaped, in every field",
         {peer, broken.data(), broken.size(), 400, 3, "a\"b\\c\n", "\x7f\xc3\xa9", 2000},
         "192.0.2.7 - - [26/Dec/2026:02:40:00 +0000] "
         "\"GET /a\\x0d\\x0aforged\\x1b[0m\\x00\\xff \\x22q\\x22 \\x5c HTTP/1.1\" 400 3 "
         "\"a\\x22b\\x5cc\\x0a\" \"\\x7f\xc3\xa9\" 0.002\n"},
        {"an unparsable line as it came",
         {peer, "\x16\x03\x01\x02", 4, 400, 0, nullptr, nullptr, 0},
         "192.0.2.7 - - [26/Dec/2026:02:40:00 +0000] \"\\x16\\x03\\x01\\x02\" 400 0 \"-\" "
         "\"-\" 0.000\n"},
        {"nothing received but an empty line",
         {peer, "", 0, 400, 0, nullptr, nullptr, 0},
         "192.0.2.7 - - [26/Dec/2026:02:40:00 +0000] \"\" 400 0 \"-\" \"-\" 0.000\n"},
        {"negative counts show as none",
         {peer, "GET / HTTP/1.1", 14, 200, -12, nullptr, nullptr, -5},
         "192.0.2.7 - - [26/Dec/2026:02:40:00 +0000] \"GET / HTTP/1.1\" 200 0 \"-\" \"-\" "
         "0.000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Line(c.entry), c.expected);
    }
    // A long request line keeps its first 2048 bytes, escaped or not.
    const std::string cut =
        Line({peer, long_line.data(), long_line.size(), 414, 0, nullptr, nullptr, 0});
    // "GET /" is 5 bytes, so 2043 letters make up the 2048. The closing quote follows at once,
    // with no mark for the cut.
    EXPECT_NE(cut.find("\"GET /" + std::string(2043, 'a') + "\" 414 "), std::string::npos) << cut;
    const std::string nuls(3000, '\0');
    const std::string cut_escaped =
        Line({peer, nuls.data(), nuls.size(), 400, 0, nullptr, nullptr, 0});
    // The limit counts bytes received, not bytes written: 2048 zeros grow to 8192 characters in
    // the line, and none of them may be lost.
    EXPECT_EQ(support::count_of(cut_escaped, "\\x00"), 2048u);
}

TEST(AccessLogTest, AddressesOfBothFamiliesWithoutThePort) {
    struct Case {
        const char* name;
        const char* ip;
        const char* expected;
    };
    // An IPv4 client on a dual-stack socket arrives as ::ffff:a.b.c.d and is shown in plain dotted
    // form, like one on an IPv4 socket. The older ::a.b.c.d form lacks the ffff and stays IPv6.
    const Case cases[] = {
        {"loopback", "::1", "::1"},
        {"global", "2001:db8::7", "2001:db8::7"},
        {"IPv4 on a dual-stack socket", "::ffff:192.0.2.9", "192.0.2.9"},
        {"IPv4-compatible is not mapped", "::192.0.2.9", "::192.0.2.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const sockaddr_in6 peer = Peer6(c.ip);
        const std::string line = Line({reinterpret_cast<const sockaddr*>(&peer), "GET / HTTP/1.1",
                                       14, 200, 1, nullptr, nullptr, 0});
        EXPECT_EQ(line.substr(0, line.find(" - - [")), c.expected) << line;
    }
    // A family that is neither IPv4 nor IPv6 gives a dash, so the line keeps its number of fields.
    sockaddr_storage other{};
    other.ss_family = AF_UNIX;
    char out[INET6_ADDRSTRLEN];
    format_peer_address(reinterpret_cast<const sockaddr*>(&other), out);
    EXPECT_STREQ(out, "-");
}

TEST(AccessLogTest, LocalTimeCarriesItsOffset) {
    const sockaddr_in v4 = conn_test::Peer("192.0.2.7", 1);
    struct Case {
        const char* name;
        const char* tz;
        time_t when;
        const char* expected;
    };
    // Each row its own second: a thread formats a second's time once.
    const Case cases[] = {
        {"UTC", "UTC0", kWhen + 1, "[26/Dec/2026:02:40:01 +0000]"},
        {"east, winter", "Europe/Berlin", kWhen + 2, "[26/Dec/2026:03:40:02 +0100]"},
        {"east, summer", "Europe/Berlin", kWhen - 165 * 86400, "[14/Jul/2026:04:40:00 +0200]"},
        {"west, before midnight", "America/New_York", kWhen + 3, "[25/Dec/2026:21:40:03 -0500]"},
        {"half an hour", "Asia/Kolkata", kWhen + 4, "[26/Dec/2026:08:10:04 +0530]"},
        {"a quarter west of UTC", "America/St_Johns", kWhen + 5, "[25/Dec/2026:23:10:05 -0330]"},
        {"new year in Tokyo", "Asia/Tokyo", kWhen + 6 * 86400 - 10 * 3600 + 7,
         "[01/Jan/2027:01:40:07 +0900]"},
    };
    const char* saved = std::getenv("TZ");
    // Copied, because setenv may invalidate the pointer from getenv. After this, saved serves only
    // to tell whether the variable was set.
    const std::string before = saved != nullptr ? saved : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("TZ", c.tz, 1);
        // localtime_r need not look at TZ again by itself, so tzset must follow each change.
        tzset();
        const std::string line = Line({reinterpret_cast<const sockaddr*>(&v4), "GET / HTTP/1.1", 14,
                                       200, 1, nullptr, nullptr, 0},
                                      c.when);
        EXPECT_NE(line.find(std::string(" - - ") + c.expected + " \""), std::string::npos) << line;
    }
    // An unset TZ is not the same as an empty one, so it is removed again instead of being set to
    // "". The loop uses EXPECT and not ASSERT, so a failed row still gets here and later tests
    // keep their time zone.
    if (saved != nullptr) {
        setenv("TZ", before.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(AccessLogTest, LinesGoToTheAccessFileAndNotTheDatedLog) {
    const std::string dated_before = conn_test::LogText();
    const std::string before = conn_test::AccessText();
    const sockaddr_in v4 = conn_test::Peer("10.0.0.1", 1);
    // The line feed sits inside the method, so unescaped it would split the entry in two; the line
    // count below would then be 2.
    const std::string request = "BR\nEW /tea HTTP/1.1";
    log_access({reinterpret_cast<const sockaddr*>(&v4), request.data(), request.size(), 405, 0,
                nullptr, "agent", 0});
    // The access file may already hold lines from other tests, so just the part added by this call
    // is examined.
    const std::string added = conn_test::AccessText().substr(before.size());
    EXPECT_EQ(added.find("10.0.0.1 - - ["), 0u) << added;
    EXPECT_NE(added.find("] \"BR\\x0aEW /tea HTTP/1.1\" 405 0 \"-\" \"agent\" 0.000\n"),
              std::string::npos)
        << added;
    EXPECT_EQ(support::split_lines(added).size(), 1u) << added;
    EXPECT_EQ(conn_test::LogText(), dated_before);
}

}  // namespace
