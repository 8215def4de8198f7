// The site build's validators: HTTP dates both ways, entity tags, and which
// conditional request answers 304.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <string>

#include "http/validators.h"

namespace {

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr time_t T1994 = 784111777;
// Sometime in 2026, the "now" the two-digit years are read against.
constexpr time_t NOW = 1798000000;

// The returned string is built up to the first zero, so this relies on format_http_date ending its
// text within HTTP_DATE_SIZE.
std::string Date(time_t t) {
    char text[HTTP_DATE_SIZE];
    format_http_date(t, text);
    return text;
}

TEST(HttpDateTest, FormatsImfFixdate) {
    EXPECT_EQ(Date(T1994), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(Date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // 2000 is a leap year although it is a century year, because 400 divides it.
    EXPECT_EQ(Date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
    // The current second, in the same form.
    const time_t before = time(nullptr);
    // The clock may tick between the readings, so the text may match the second before the call or
    // the one after it.
    const std::string now = current_http_date();
    const time_t after = time(nullptr);
    EXPECT_TRUE(now == Date(before) || now == Date(after)) << now;
}

// The accepted rows are checked for their exact second; for the refused ones only the return value
// counts, and their expected time is a filler.
TEST(HttpDateTest, ParsesTheThreeForms) {
    struct Case {
        const char* name;
        const char* text;
        bool ok;
        time_t expected;
    };
    // Two-digit years are read against NOW: "70" is 2070, 44 years ahead, but "95" would be 69
    // years ahead and becomes 1995. The day name must be a known one but need not fit the date: 1
    // January 2070 is a Wednesday, and the row says Thursday. Second 60 is accepted and counts on,
    // 23 seconds after 08:49:37.
    const Case cases[] = {
        {"IMF-fixdate", "Sun, 06 Nov 1994 08:49:37 GMT", true, T1994},
        {"RFC 850", "Sunday, 06-Nov-94 08:49:37 GMT", true, T1994},
        {"asctime", "Sun Nov  6 08:49:37 1994", true, T1994},
        {"asctime with two-digit day", "Thu Nov 10 08:49:37 1994", true, T1994 + 4 * 86400},
        {"surrounding spaces", "  Sun, 06 Nov 1994 08:49:37 GMT \t", true, T1994},
        {"leap day", "Tue, 29 Feb 2000 00:00:00 GMT", true, 951782400},
        {"leap second", "Sun, 06 Nov 1994 08:49:60 GMT", true, T1994 + 23},
        {"RFC 850 year in the near future", "Thursday, 01-Jan-70 00:00:00 GMT", true, 3155760000},
        {"RFC 850 year too far ahead is the last century", "Sunday, 01-Jan-95 00:00:00 GMT", true,
         788918400},

        {"empty", "", false, 0},
        {"not a date", "yesterday", false, 0},
        {"zone other than GMT", "Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
        {"no zone", "Sun, 06 Nov 1994 08:49:37", false, 0},
        {"trailing text", "Sun, 06 Nov 1994 08:49:37 GMT x", false, 0},
        {"one-digit day", "Sun, 6 Nov 1994 08:49:37 GMT", false, 0},
        {"unknown month", "Sun, 06 Nox 1994 08:49:37 GMT", false, 0},
        {"unknown day name", "Sux, 06 Nov 1994 08:49:37 GMT", false, 0},
        {"month in lower case", "Sun, 06 nov 1994 08:49:37 GMT", false, 0},
        {"hour 24", "Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
        {"minute 60", "Sun, 06 Nov 1994 08:60:00 GMT", false, 0},
        {"day 0", "Sun, 00 Nov 1994 08:49:37 GMT", false, 0},
        {"31 November", "Sun, 31 Nov 1994 08:49:37 GMT", false, 0},
        {"29 February outside a leap year", "Sun, 29 Feb 1995 08:49:37 GMT", false, 0},
        {"two-digit year in the fixdate", "Sun, 06 Nov 94 08:49:37 GMT", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No row expects this value, so a parser that reports success without storing a time is
        // caught.
        time_t got = -12345;
        EXPECT_EQ(parse_http_date(c.text, NOW, &got), c.ok);
        if (c.ok) {
            EXPECT_EQ(got, c.expected) << Date(got);
        }
    }
    // Left unset, since only the return value is looked at for a null text.
    time_t unused;
    EXPECT_FALSE(parse_http_date(nullptr, NOW, &unused));
}

// The times run from the epoch to the last second of 2099. The formatted year has four digits, so
// the result does not hang on NOW.
TEST(HttpDateTest, FormattedDatesParseBack) {
    for (time_t t : {time_t{0}, T1994, time_t{951782400}, NOW, time_t{4102444799}}) {
        SCOPED_TRACE(t);
        time_t back = 0;
        ASSERT_TRUE(parse_http_date(Date(t).c_str(), NOW, &back));
        EXPECT_EQ(back, t);
    }
}

// Makes a file status without a file; the fields not set here are zero. The word struct is needed
// in the return type because stat is also the name of a function.
struct stat Status(ino_t ino, off_t size, time_t sec, long nsec) {
    struct stat st {};
    st.st_ino = ino;
    st.st_size = size;
    st.st_mtim.tv_sec = sec;
    st.st_mtim.tv_nsec = nsec;
    return st;
}

// The returned length must be that of the text without its zero, which is compared on each call.
std::string Tag(const struct stat& st, const char* suffix = "") {
    char text[ETAG_SIZE];
    const size_t n = format_etag(st, suffix, text);
    EXPECT_EQ(n, std::strlen(text));
    return text;
}

// The expected tag can be read back: size 10 is "a" in hex, 784111777 seconds is "2ebc98a1", and
// the nanoseconds follow the dot.
TEST(EtagTest, StrongAndFromSizeAndTime) {
    const std::string base = Tag(Status(0x1234, 10, T1994, 5));
    EXPECT_EQ(base, "\"a-2ebc98a1.5\"");
    // The size or the time changing changes the tag.
    EXPECT_NE(Tag(Status(0x1234, 11, T1994, 5)), base);
    EXPECT_NE(Tag(Status(0x1234, 10, T1994 + 1, 5)), base);
    // A single nanosecond is enough, so two writes within one second still get different tags when
    // their times differ.
    EXPECT_NE(Tag(Status(0x1234, 10, T1994, 6)), base);
    // A copy that keeps the time keeps the tag, whatever its inode.
    EXPECT_EQ(Tag(Status(0x9999, 10, T1994, 5)), base);
    // A coding's form has a tag of its own, inside the quotes.
    EXPECT_EQ(Tag(Status(0x1234, 10, T1994, 5), "-gz"), "\"a-2ebc98a1.5-gz\"");
    // The largest values still fit, with a suffix.
    const std::string big = Tag(Status(~ino_t{0}, INT64_MAX, INT64_MAX, 999999999), "-br");
    // Only the two ends are checked: if the text had been cut to fit ETAG_SIZE, the suffix or the
    // closing quote would be missing.
    EXPECT_EQ(big.front(), '"');
    EXPECT_EQ(big.substr(big.size() - 4), "-br\"");
}

// The file has the tag below and the time T1994. A date condition answers 304 when the file is no
// newer than the date, so an equal time counts as not modified.
TEST(ConditionalTest, WhichRequestAnswersNotModified) {
    const char* etag = "\"1-2-3.4\"";
    const char* at_mtime = "Sun, 06 Nov 1994 08:49:37 GMT";
    const char* before = "Sat, 05 Nov 1994 08:49:37 GMT";
    const char* after = "Mon, 07 Nov 1994 08:49:37 GMT";
    struct Case {
        const char* name;
        const char* if_none_match;
        const char* if_modified_since;
        bool not_modified;
    };
    // The list rows need a parser that respects quotes: the comma in "a,b" does not split the tag,
    // and a mere prefix of the tag is no match. An empty If-None-Match or an unreadable date leads
    // to a full answer.
    const Case cases[] = {
        {"no conditions", nullptr, nullptr, false},
        {"same tag", "\"1-2-3.4\"", nullptr, true},
        {"other tag", "\"1-2-3.5\"", nullptr, false},
        {"tag in a list", "\"x\", \"1-2-3.4\"", nullptr, true},
        {"list without the tag", "\"x\", \"y\"", nullptr, false},
        {"list without spaces", "\"x\",\"1-2-3.4\"", nullptr, true},
        {"weak form matches weakly", "W/\"1-2-3.4\"", nullptr, true},
        {"star", "*", nullptr, true},
        {"star with spaces", " * ", nullptr, true},
        {"unquoted tag", "1-2-3.4", nullptr, false},
        {"tag with trailing spaces", "\"1-2-3.4\"  ", nullptr, true},
        {"a prefix of the tag", "\"1-2-3.\"", nullptr, false},
        {"empty list", "", nullptr, false},
        {"comma inside a tag", "\"a,b\", \"1-2-3.4\"", nullptr, true},
        {"modified since", nullptr, before, false},
        {"not modified since the mtime", nullptr, at_mtime, true},
        {"not modified since later", nullptr, after, true},
        {"obsolete date form", nullptr, "Sunday, 06-Nov-94 08:49:37 GMT", true},
        {"invalid date is ignored", nullptr, "not a date", false},
        // If-None-Match decides alone, either way.
        {"tag differs, date would match", "\"other\"", after, false},
        {"tag matches, date would not", "\"1-2-3.4\"", before, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // NOW matters for the obsolete form: "94" would be 2094, some 68 years ahead, so it is
        // read as 1994 and equals the file's time.
        EXPECT_EQ(answers_not_modified(c.if_none_match, c.if_modified_since, etag, T1994, NOW),
                  c.not_modified);
    }
}

// Stricter than the 304 conditions above: the weak form of the tag and a date later than the
// file's, which both match there, fail here. An absent header lets the range apply, while a value
// that cannot be read does not.
TEST(ConditionalTest, IfRangeLetsTheRangeApply) {
    const char* etag = "\"1-2-3.4\"";
    struct Case {
        const char* name;
        const char* if_range;
        bool holds;
    };
    const Case cases[] = {
        {"absent", nullptr, true},
        {"same tag", "\"1-2-3.4\"", true},
        {"other tag", "\"1-2-3.5\"", false},
        {"weak tag never holds", "W/\"1-2-3.4\"", false},
        {"exact Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT", true},
        {"later date", "Mon, 07 Nov 1994 08:49:37 GMT", false},
        {"garbage", "soon", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The time must equal T1994 to the second for a date to hold.
        EXPECT_EQ(range_condition_holds(c.if_range, etag, T1994, NOW), c.holds);
    }
}

}  // namespace
