// The site build's compressed forms: made once per file version with the
// real libraries, decoded back with them, and bounded by the budget.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

#include "http/compress.h"
#include "http/file_variants.h"

namespace {

std::string Gunzip(const char* bytes, size_t size) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    std::string out(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

std::string Unbrotli(const char* bytes, size_t size) {
    std::string out(1 << 20, '\0');
    size_t decoded = out.size();
    EXPECT_EQ(BrotliDecoderDecompress(size, reinterpret_cast<const uint8_t*>(bytes), &decoded,
                                      reinterpret_cast<uint8_t*>(out.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
    out.resize(decoded);
    return out;
}

std::string Css(size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i) {
        text += ".rule-" + std::to_string(i) + " { color: #" + std::to_string(100 + i % 900) +
                "; margin: 0 auto; }\n";
    }
    text.resize(size);
    return text;
}

TEST(VariantsTest, FormsDecodeToTheFileAndAreMadeOnce) {
    const std::string file = Css(16 << 10);
    variant_budget budget(1 << 20, 1 << 20);
    file_variants variants;
    const coded_bytes gz =
        variants.coded(content_coding::gzip, file.data(), file.size(), &budget, true);
    const coded_bytes br =
        variants.coded(content_coding::br, file.data(), file.size(), &budget, true);
    ASSERT_NE(gz.bytes, nullptr);
    ASSERT_NE(br.bytes, nullptr);
    EXPECT_LT(gz.size, file.size() / 4);
    EXPECT_LT(br.size, file.size() / 4);
    EXPECT_EQ(Gunzip(gz.bytes, gz.size), file);
    EXPECT_EQ(Unbrotli(br.bytes, br.size), file);
    EXPECT_EQ(budget.used(), gz.size + br.size);
    // A hit hands out the same bytes: nothing is compressed again.
    const coded_bytes again =
        variants.coded(content_coding::gzip, file.data(), file.size(), &budget, true);
    EXPECT_EQ(again.bytes, gz.bytes);
    EXPECT_EQ(budget.used(), gz.size + br.size);
}

TEST(VariantsTest, WorkersAskingAtOnceShareOneForm) {
    const std::string file = Css(64 << 10);
    variant_budget budget(1 << 20, 1 << 20);
    file_variants variants;
    std::vector<const char*> seen(8, nullptr);
    std::vector<std::thread> workers;
    for (size_t i = 0; i < seen.size(); ++i) {
        workers.emplace_back([&, i] {
            seen[i] =
                variants.coded(content_coding::br, file.data(), file.size(), &budget, true).bytes;
        });
    }
    for (std::thread& t : workers) t.join();
    for (const char* bytes : seen) EXPECT_EQ(bytes, seen[0]);
    EXPECT_NE(seen[0], nullptr);
}

TEST(VariantsTest, WhatIsNeverCompressed) {
    const std::string small = Css(SMALLEST_CODED_FILE - 1);
    const std::string large = Css(8 << 10);
    std::string noise(4 << 10, '\0');
    uint32_t seed = 1;
    for (char& c : noise) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    variant_budget budget(1 << 20, 4 << 10);
    file_variants a, b, c;
    // Too small to gain, larger than the largest file, or not smaller coded.
    EXPECT_EQ(a.coded(content_coding::gzip, small.data(), small.size(), &budget, true).bytes,
              nullptr);
    EXPECT_EQ(b.coded(content_coding::gzip, large.data(), large.size(), &budget, true).bytes,
              nullptr);
    EXPECT_EQ(c.coded(content_coding::gzip, noise.data(), noise.size(), &budget, true).bytes,
              nullptr);
    EXPECT_EQ(budget.used(), 0u);
}

TEST(VariantsTest, TheLoopThreadOnlyTakesWhatIsMade) {
    const std::string file = Css(4 << 10);
    variant_budget budget(1 << 20, 1 << 20);
    file_variants variants;
    EXPECT_EQ(variants.coded(content_coding::gzip, file.data(), file.size(), &budget, false).bytes,
              nullptr);
    const char* made =
        variants.coded(content_coding::gzip, file.data(), file.size(), &budget, true).bytes;
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(variants.coded(content_coding::gzip, file.data(), file.size(), &budget, false).bytes,
              made);
}

TEST(VariantsTest, TheBudgetBoundsTheFormsAndIsGivenBackWithThem) {
    const std::string file = Css(32 << 10);
    // A form is reserved at the file's size, then counted at its own: room
    // for one reservation, and not for a second beside a made form.
    variant_budget budget(34 << 10, 1 << 20);
    auto first = std::make_unique<file_variants>();
    file_variants second;
    ASSERT_NE(first->coded(content_coding::gzip, file.data(), file.size(), &budget, true).bytes,
              nullptr);
    const size_t held = budget.used();
    EXPECT_GT(held, 0u);
    // The second form would not fit in the worst case: refused for now,
    // not for good.
    EXPECT_EQ(second.coded(content_coding::gzip, file.data(), file.size(), &budget, true).bytes,
              nullptr);
    EXPECT_EQ(budget.used(), held);
    first.reset();
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_NE(second.coded(content_coding::gzip, file.data(), file.size(), &budget, true).bytes,
              nullptr);
}

TEST(VariantsTest, TheUtf8VerdictIsKept) {
    file_variants variants;
    std::string text = "caf\xc3\xa9";
    EXPECT_TRUE(variants.utf8(text.data(), text.size()));
    // Judged once: the version's verdict stands (a changed file is another
    // version, with variants of its own).
    text[3] = '\xe9';
    EXPECT_TRUE(variants.utf8(text.data(), text.size()));
    file_variants latin1;
    EXPECT_FALSE(latin1.utf8(text.data(), text.size()));
}

}  // namespace
