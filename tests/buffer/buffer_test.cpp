// The line store's growth and retrieval rules: exact growth to need plus one,
// no movement on empty appends, and a whole-store reset on retrieval.
#include "buffer/buffer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The store's size is never exposed; with the read position always 0 it is
// the write position plus the free bytes.
size_t store_size(const Buffer& buf) { return buf.ReadableBytes() + buf.WritableBytes(); }

// Scans the free bytes too, reading on past the write position. That stays inside the store
// because Peek() is its first byte as long as the read position is 0.
bool all_zero(const Buffer& buf) {
    const char* p = buf.Peek();
    for (size_t i = 0; i < store_size(buf); ++i) {
        if (p[i] != '\0') return false;
    }
    return true;
}

TEST(BufferTest, FreshBufferIsEmptyAndZeroed) {
    Buffer buf(1024);
    EXPECT_EQ(buf.ReadableBytes(), 0u);
    EXPECT_EQ(buf.WritableBytes(), 1024u);
    EXPECT_EQ(buf.PrependableBytes(), 0u);
    EXPECT_EQ(buf.Peek(), buf.BeginWrite());
    EXPECT_STREQ(buf.Peek(), "");
    EXPECT_TRUE(all_zero(buf));
}

// One row: the constructor's size, the lengths appended in order, and the state expected after the
// last of them.
struct GrowthCase {
    const char* name;
    int initial;
    std::vector<size_t> appends;
    size_t size;
    size_t readable;
    size_t writable;
};

TEST(BufferTest, GrowsToExactNeedPlusOne) {
    // A piece that does not fit grows the store to written + piece + 1. For 14 then 8 into 16, 2
    // bytes are free, so the size becomes 14 + 8 + 1 = 23 with 22 readable and 1 free. That spare
    // byte counts as free, so 17 then 1 stays at 18, while 17 then 2 gives 17 + 2 + 1 = 20.
    const GrowthCase cases[] = {
        {"empty append changes nothing", 16, {0}, 16, 0, 16},
        {"17 into 16 grows to 18", 16, {17}, 18, 17, 1},
        {"14 then 8 grows to 23", 16, {14, 8}, 23, 22, 1},
        {"exact fill does not grow", 16, {16}, 16, 16, 0},
        {"spare byte is used before growing", 16, {17, 1}, 18, 18, 0},
        {"one past the spare byte grows again", 16, {17, 2}, 20, 19, 1},
        {"line end after a full line", 1024, {1023, 2}, 1026, 1025, 1},
        {"growth from an empty store", 0, {5}, 6, 5, 1},
    };
    for (const GrowthCase& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer buf(c.initial);
        std::string expected;
        for (size_t n : c.appends) {
            // The letter depends on the offset where the piece starts, so in 14 then 8 the second
            // piece is made of 'o'. A piece lost or copied to the wrong place then shows in the
            // final comparison.
            const std::string piece(n, static_cast<char>('a' + expected.size() % 26));
            buf.Append(piece.data(), piece.size());
            expected += piece;
        }
        EXPECT_EQ(store_size(buf), c.size);
        EXPECT_EQ(buf.ReadableBytes(), c.readable);
        EXPECT_EQ(buf.WritableBytes(), c.writable);
        EXPECT_EQ(buf.PrependableBytes(), 0u);
        // Compared by length, since a store filled exactly has no zero byte after its text.
        EXPECT_EQ(std::string(buf.Peek(), buf.ReadableBytes()), expected);
    }
}

TEST(BufferTest, EmptyAppendDoesNotMoveTheStore) {
    Buffer buf(16);
    const char* before = buf.Peek();
    buf.Append("x", 0);
    // The cast selects the untyped overload; a bare literal would go to the const char* one again.
    buf.Append(static_cast<const void*>("y"), 0);
    EXPECT_EQ(buf.Peek(), before);
    EXPECT_EQ(buf.BeginWrite(), before);
    EXPECT_EQ(buf.WritableBytes(), 16u);
}

TEST(BufferTest, GrowthKeepsTheBytesAndZeroesTheNewOnes) {
    Buffer buf(4);
    buf.Append("abcd", 4);
    // The store is full, so it grows to 4 + 10 + 1 = 15 bytes, which leaves 11 free.
    buf.EnsureWriteable(10);
    EXPECT_EQ(buf.WritableBytes(), 11u);
    EXPECT_EQ(std::string(buf.Peek(), 4), "abcd");
    for (size_t i = 0; i < buf.WritableBytes(); ++i) {
        EXPECT_EQ(buf.BeginWrite()[i], '\0') << "byte " << i << " behind the write position";
    }
}

TEST(BufferTest, EnsureWriteableOnlyGrowsWhenShort) {
    Buffer buf(16);
    buf.Append("0123456789", 10);
    // Exactly the 6 free bytes, so nothing grows. Asking for 7 next gives 10 + 7 + 1 = 18.
    buf.EnsureWriteable(6);
    EXPECT_EQ(store_size(buf), 16u);
    buf.EnsureWriteable(7);
    EXPECT_EQ(store_size(buf), 18u);
    EXPECT_EQ(buf.WritableBytes(), 8u);
    EXPECT_EQ(buf.ReadableBytes(), 10u);
}

TEST(BufferTest, UntypedAppendCopiesTheSameBytes) {
    Buffer buf(8);
    // The zero in second place would end a string copy early; only a copy by length brings all
    // four bytes over.
    const unsigned char raw[] = {0x01, 0x00, 0xff, 0x7f};
    buf.Append(static_cast<const void*>(raw), sizeof raw);
    ASSERT_EQ(buf.ReadableBytes(), 4u);
    EXPECT_EQ(std::string(buf.Peek(), 4), std::string("\x01\x00\xff\x7f", 4));
}

TEST(BufferTest, DirectFormattingAdvancesByHasWritten) {
    Buffer buf(64);
    const int n = std::snprintf(buf.BeginWrite(), buf.WritableBytes(), "%d-%02d", 2024, 5);
    // snprintf returns a negative number on error and the uncut length when the text is cut, so
    // the count is checked before it moves the write position.
    ASSERT_EQ(n, 7);
    buf.HasWritten(static_cast<size_t>(n));
    // Lands on the terminating zero that snprintf wrote, which was not part of the 7 counted
    // bytes.
    buf.Append(" ok", 3);
    EXPECT_EQ(buf.ReadableBytes(), 10u);
    EXPECT_STREQ(buf.Peek(), "2024-05 ok");
}

TEST(BufferTest, RetrieveAllZeroesTheWholeStore) {
    Buffer buf(16);
    buf.Append("hello world", 11);
    // Bytes behind the write position, as a cut format leaves them.
    buf.BeginWrite()[0] = 'z';
    buf.BeginWrite()[3] = 'z';
    buf.Append("0123456789", 10);  // grows to 22 bytes
    buf.RetrieveAll();
    EXPECT_EQ(buf.ReadableBytes(), 0u);
    // The grown size of 11 + 10 + 1 = 22 is kept; retrieval empties the store without shrinking
    // it.
    EXPECT_EQ(buf.WritableBytes(), 22u);
    EXPECT_EQ(buf.PrependableBytes(), 0u);
    EXPECT_EQ(buf.Peek(), buf.BeginWrite());
    EXPECT_TRUE(all_zero(buf));
}

TEST(BufferTest, RetrieveAllToStrOnEmptyStillZeroes) {
    Buffer buf(8);
    buf.BeginWrite()[2] = 'q';  // written but never counted
    // Nothing is readable, yet the stray byte must go: a shortcut that returned early on an empty
    // store would fail the next check.
    EXPECT_EQ(buf.RetrieveAllToStr(), "");
    EXPECT_TRUE(all_zero(buf));
}

TEST(BufferTest, RetrieveAllToStrKeepsZeroBytes) {
    struct Case {
        const char* name;
        std::string appended;
    } cases[] = {
        {"line end with its zero", std::string("\n\0", 2)},
        {"text, line end, zero", std::string("abc\n\0", 5)},
        {"zero inside", std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Small enough that the five-byte case has to grow the store, while the other two fit.
        Buffer buf(4);
        buf.Append(c.appended.data(), c.appended.size());
        const std::string out = buf.RetrieveAllToStr();
        EXPECT_EQ(out, c.appended);
        EXPECT_EQ(out.size(), c.appended.size());
        EXPECT_EQ(buf.ReadableBytes(), 0u);
        EXPECT_TRUE(all_zero(buf));
    }
}

TEST(BufferTest, ReusedAfterRetrievalStartsAtTheFront) {
    Buffer buf(16);
    buf.Append("first line", 10);
    const char* start = buf.Peek();
    EXPECT_EQ(buf.RetrieveAllToStr(), "first line");
    buf.Append("2nd", 3);
    EXPECT_EQ(buf.Peek(), start);
    // Depends on the retrieval having zeroed the old text; otherwise this would read "2ndst line".
    EXPECT_STREQ(buf.Peek(), "2nd");
}

TEST(BufferDeathTest, NullSourceStopsTheProcess) {
    // This style runs the test binary afresh for the dying child instead of carrying on in a plain
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Buffer buf(16);
    // The null check comes before any shortcut for length 0, so an empty append from null dies as
    // well. The signature in each pattern shows which overload stopped, and the untyped one must
    // do so on its own `data`. The messages come from assert, so a build with NDEBUG would not
    // produce them.
    EXPECT_DEATH(buf.Append(static_cast<const char*>(nullptr), 0),
                 "buffer/buffer\\.cpp:[0-9]+: void Buffer::Append\\(const char\\*, size_t\\): "
                 "Assertion `str' failed");
    EXPECT_DEATH(buf.Append(static_cast<const char*>(nullptr), 4),
                 "buffer/buffer\\.cpp:[0-9]+: void Buffer::Append\\(const char\\*, size_t\\): "
                 "Assertion `str' failed");
    EXPECT_DEATH(buf.Append(static_cast<const void*>(nullptr), 0),
                 "buffer/buffer\\.cpp:[0-9]+: void Buffer::Append\\(const void\\*, size_t\\): "
                 "Assertion `data' failed");
    EXPECT_DEATH(buf.Append(static_cast<const void*>(nullptr), 4),
                 "buffer/buffer\\.cpp:[0-9]+: void Buffer::Append\\(const void\\*, size_t\\): "
                 "Assertion `data' failed");
}

}  // namespace
