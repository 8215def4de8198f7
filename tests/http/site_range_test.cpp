// The site build's byte ranges: one range answers 206, none of the file's
// bytes 416, anything else the whole file.
#include <gtest/gtest.h>

#include <string>

#include "http/byte_range.h"

namespace {

// Parses Range header values against a file size and checks the verdict and the inclusive offsets,
// then checks the text that is written for such a verdict. Syntax that is not understood, several
// ranges and an absent header all give the whole file, while a well-formed single range that
// selects no byte is unsatisfiable. Sizes of 10, 0 and one past 32 bits are tried, and no state
// passes between the tests.
constexpr range_kind WHOLE = range_kind::whole;
constexpr range_kind PART = range_kind::partial;
constexpr range_kind NONE = range_kind::unsatisfiable;

TEST(ByteRangeTest, OneRangeOfATenByteFile) {
    struct Case {
        const char* name;
        const char* value;
        range_kind kind;
        int64_t first;  // when partial
        int64_t last;
    };
    // Offsets run from 0 to 9 here: "bytes=-4" starts at 10 - 4 = 6, and "bytes=3-100" ends at 9.
    // Numbers too long for an int64_t count as very large, not as bad syntax, so a huge last is
    // clipped but a huge first is unsatisfiable.
    const Case cases[] = {
        {"absent", nullptr, WHOLE, 0, 0},
        {"first and last", "bytes=2-5", PART, 2, 5},
        {"one byte", "bytes=0-0", PART, 0, 0},
        {"the last byte", "bytes=9-9", PART, 9, 9},
        {"open end", "bytes=3-", PART, 3, 9},
        {"last clipped", "bytes=3-100", PART, 3, 9},
        {"last past any number clipped", "bytes=3-99999999999999999999999", PART, 3, 9},
        {"suffix", "bytes=-4", PART, 6, 9},
        {"suffix of the whole", "bytes=-10", PART, 0, 9},
        {"suffix longer than the file", "bytes=-100", PART, 0, 9},
        {"suffix past any number", "bytes=-99999999999999999999999", PART, 0, 9},
        {"unit in upper case", "Bytes=1-2", PART, 1, 2},
        {"spaces around", " bytes= 1-2 ", PART, 1, 2},
        {"the whole as a range", "bytes=0-", PART, 0, 9},

        {"first at the size", "bytes=10-", NONE, 0, 0},
        {"first past the size", "bytes=20-30", NONE, 0, 0},
        {"first past any number", "bytes=99999999999999999999999-", NONE, 0, 0},
        {"empty suffix", "bytes=-0", NONE, 0, 0},

        {"several ranges", "bytes=0-1,4-5", WHOLE, 0, 0},
        {"several ranges with spaces", "bytes=0-1, 4-5", WHOLE, 0, 0},
        {"last before first", "bytes=5-2", WHOLE, 0, 0},
        {"other unit", "items=0-1", WHOLE, 0, 0},
        {"no equals sign", "bytes 0-1", WHOLE, 0, 0},
        {"no dash", "bytes=5", WHOLE, 0, 0},
        {"dash alone", "bytes=-", WHOLE, 0, 0},
        {"nothing after the unit", "bytes=", WHOLE, 0, 0},
        {"negative first", "bytes=--1", WHOLE, 0, 0},
        {"letters", "bytes=a-b", WHOLE, 0, 0},
        {"trailing text", "bytes=0-1x", WHOLE, 0, 0},
        {"empty", "", WHOLE, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const byte_range r = parse_byte_range(c.value, 10);
        EXPECT_EQ(r.kind, c.kind);
        // The zeros in the other rows are fillers that nothing compares.
        if (c.kind == PART) {
            EXPECT_EQ(r.first, c.first);
            EXPECT_EQ(r.last, c.last);
        }
    }
}

TEST(ByteRangeTest, EmptyFileHasNoSatisfiableRange) {
    // With no bytes at all even a suffix selects nothing, so these forms cannot be met, whereas no
    // header still means the whole file.
    for (const char* value : {"bytes=0-", "bytes=0-0", "bytes=-1", "bytes=-100"}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(parse_byte_range(value, 0).kind, NONE);
    }
    EXPECT_EQ(parse_byte_range(nullptr, 0).kind, WHOLE);
}

TEST(ByteRangeTest, LargeFiles) {
    // The size is 21474836480 and the start 17179869184 is 1 << 34, so an offset narrowed to 32
    // bits would show.
    const int64_t size = int64_t{5} << 32;  // 20 GiB
    const byte_range r = parse_byte_range("bytes=17179869184-", size);
    EXPECT_EQ(r.kind, PART);
    EXPECT_EQ(r.first, int64_t{1} << 34);
    EXPECT_EQ(r.last, size - 1);
}

TEST(ByteRangeTest, ContentRangeValues) {
    char text[64];
    struct Case {
        byte_range range;
        int64_t size;
        const char* expected;
    };
    // The return value is the text's length without its NUL. A whole range writes an empty string
    // and returns 0.
    const Case cases[] = {
        {{PART, 2, 5}, 10, "bytes 2-5/10"},
        {{PART, 0, 0}, 1, "bytes 0-0/1"},
        {{NONE, 0, 0}, 10, "bytes */10"},
        {{NONE, 0, 0}, 0, "bytes */0"},
        {{PART, 0, INT64_MAX - 1}, INT64_MAX, "bytes 0-9223372036854775806/9223372036854775807"},
        {{WHOLE, 0, 9}, 10, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const size_t n = format_content_range(c.range, c.size, text, sizeof text);
        EXPECT_EQ(std::string(text), c.expected);
        EXPECT_EQ(n, std::string(c.expected).size());
    }
    // A value that does not fit is refused, not cut.
    EXPECT_EQ(format_content_range({PART, 2, 5}, 10, text, 8), 0u);
}

}  // namespace
