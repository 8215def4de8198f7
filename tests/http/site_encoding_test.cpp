// The site build's Accept-Encoding, and the UTF-8 verdict on a file's bytes.
#include <gtest/gtest.h>

#include <string>

#include "http/encoding.h"
#include "http/file_variants.h"

namespace {

std::string Order(const char* header) {
    const accepted_codings codings = parse_accept_encoding(header);
    std::string out;
    for (int i = 0; i < codings.count; ++i) {
        if (!out.empty()) out += ",";
        out += coding_token(codings.best[i]);
    }
    return out;
}

TEST(AcceptEncodingTest, WhichCodingsAndInWhatOrder) {
    struct Case {
        const char* header;  // null: absent
        const char* order;
    };
    const Case cases[] = {
        {nullptr, ""},
        {"", ""},
        {"gzip", "gzip"},
        {"br", "br"},
        // Equal weights: brotli first, whatever the order named.
        {"gzip, deflate, br", "br,gzip"},
        {"gzip, br", "br,gzip"},
        {"GZIP, Br", "br,gzip"},
        {"x-gzip", "gzip"},
        // The weights decide.
        {"gzip;q=1.0, br;q=0.5", "gzip,br"},
        {"br;q=0.8, gzip;q=0.9", "gzip,br"},
        {"gzip ; q=0.5 , br;Q=0.6", "br,gzip"},
        // Zero refuses.
        {"gzip;q=0", ""},
        {"gzip;q=0, br", "br"},
        {"br;q=0.000, gzip", "gzip"},
        // "*" stands for every coding not named.
        {"*", "br,gzip"},
        {"*;q=0", ""},
        {"gzip;q=0, *", "br"},
        {"br, *;q=0", "br"},
        // Identity named above a coding keeps the bytes as they are.
        {"gzip;q=0.5, identity", ""},
        {"gzip;q=0.5, identity;q=0.5", "gzip"},
        {"identity;q=0", ""},
        {"identity;q=0, gzip", "gzip"},
        // Unknown codings and parameters are ignored.
        {"deflate, zstd", ""},
        {"gzip;level=9", "gzip"},
        // A weight that does not parse refuses its element only.
        {"gzip;q=2, br", "br"},
        {"gzip;q=1.5", ""},
        {"gzip;q=0.1234", ""},
        {"gzip;q=abc", ""},
        {"gzip;q=", ""},
        {",,gzip,,", "gzip"},
        // A name that only begins like one is another name.
        {"gzipx, brr", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header == nullptr ? "(absent)" : c.header);
        EXPECT_EQ(Order(c.header), c.order);
    }
}

TEST(Utf8Test, WellFormedOnly) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"ascii", "plain text, long enough for the eight-byte steps\n", true},
        {"two bytes", "caf\xc3\xa9", true},
        {"three bytes", "\xe2\x82\xac", true},
        {"four bytes", "\xf0\x9f\x98\x80", true},
        {"after a long ascii run", std::string(37, 'a') + "\xc3\xa9" + std::string(9, 'b'), true},
        {"latin-1", "caf\xe9", false},
        {"latin-1 behind ascii", std::string(40, 'a') + "\xe9" + std::string(40, 'a'), false},
        {"overlong two", "\xc0\xaf", false},
        {"overlong three", "\xe0\x80\xaf", false},
        {"overlong four", "\xf0\x80\x80\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"lead byte F5", "\xf5\x80\x80\x80", false},
        {"cut at the end", "ab\xe2\x82", false},
        {"lone continuation",
         "a\x80"
         "b",
         false},
        {"bad continuation", "\xe2\x28\xa1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valid_utf8(c.bytes.data(), c.bytes.size()), c.valid);
    }
}

}  // namespace

namespace {

TEST(MissingSiblingsTest, KnownMissingForASecondAndOnlyForTheCodingsLookedFor) {
    const unsigned gz = file_variants::sibling_bit(content_coding::gzip);
    const unsigned br = file_variants::sibling_bit(content_coding::br);
    constexpr int64_t T = 5000000000;  // any monotonic time
    file_variants v;
    EXPECT_FALSE(v.siblings_missing(gz, T));
    v.note_siblings_missing(gz, T);
    EXPECT_TRUE(v.siblings_missing(gz, T));
    EXPECT_TRUE(v.siblings_missing(gz, T + SIBLING_RECHECK_NS - 1000000));
    EXPECT_FALSE(v.siblings_missing(gz, T + SIBLING_RECHECK_NS));
    // Brotli was not looked for.
    EXPECT_FALSE(v.siblings_missing(br, T));
    EXPECT_FALSE(v.siblings_missing(gz | br, T));
    // Noted later, it joins under the first time, which it does not extend.
    v.note_siblings_missing(br, T + SIBLING_RECHECK_NS / 2);
    EXPECT_TRUE(v.siblings_missing(gz | br, T + SIBLING_RECHECK_NS / 2));
    EXPECT_FALSE(v.siblings_missing(gz, T + SIBLING_RECHECK_NS));
    EXPECT_FALSE(v.siblings_missing(br, T + SIBLING_RECHECK_NS));
    // Once passed, a note starts a time of its own, for its codings alone.
    v.note_siblings_missing(br, T + 2 * SIBLING_RECHECK_NS);
    EXPECT_TRUE(v.siblings_missing(br, T + 2 * SIBLING_RECHECK_NS));
    EXPECT_FALSE(v.siblings_missing(gz, T + 2 * SIBLING_RECHECK_NS));
}

}  // namespace
