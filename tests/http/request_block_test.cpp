// The pool of request blocks: what it hands out is cleared, what it keeps
// is bounded and the rest goes back to the system, a failing source is
// survived, and threads that take and give back at once never share one.
#include "http/request_block.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

// Whether the page at `p` is mapped in this process at all.
bool IsMapped(const void* p) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(page - 1));
    unsigned char resident = 0;
    return mincore(start, 1, &resident) == 0 || errno != ENOMEM;
}

// The state a request starts in: no byte received, the parser at its first
// line, an empty head and response.
void ExpectCleared(const request_block& b) {
    const char* first_byte =
        std::find_if(b.m_inbuf, b.m_inbuf + sizeof b.m_inbuf, [](char c) { return c != '\0'; });
    EXPECT_EQ(first_byte - b.m_inbuf, static_cast<long>(sizeof b.m_inbuf));
    EXPECT_EQ(b.m_request.m_stage, STAGE_REQUEST_LINE);
    EXPECT_EQ(b.m_request.m_line_len, -1);
    EXPECT_EQ(b.m_request.m_target, nullptr);
    EXPECT_EQ(b.m_head.m_out_len, 0);
    EXPECT_EQ(b.m_head.m_outbuf[0], '\0');
    EXPECT_EQ(b.m_stat.st_size, 0);
    EXPECT_EQ(b.m_out.m_pending, 0);
}

// While it lives, the pool's source has no memory to give.
class NoMemory {
  public:
    NoMemory() : saved_(request_block_source.exchange([](size_t) -> void* { return nullptr; })) {}
    ~NoMemory() { request_block_source.store(saved_); }
    NoMemory(const NoMemory&) = delete;
    NoMemory& operator=(const NoMemory&) = delete;

  private:
    block_source saved_;
};

TEST(RequestPoolTest, KeepsUpToItsBoundAndReturnsTheRestToTheSystem) {
    request_pool pool(2);
    std::vector<request_block*> blocks;
    for (int i = 0; i < 4; ++i) {
        blocks.push_back(pool.take());
        ASSERT_NE(blocks.back(), nullptr);
        ExpectCleared(*blocks.back());
    }
    EXPECT_EQ(std::set<request_block*>(blocks.begin(), blocks.end()).size(), 4u);
    for (request_block* b : blocks) pool.give_back(b);
    EXPECT_EQ(pool.free_blocks(), 2u);
    // The first two given back are kept; the others are gone from the address space.
    EXPECT_TRUE(IsMapped(blocks[0]));
    EXPECT_TRUE(IsMapped(blocks[1]));
    EXPECT_FALSE(IsMapped(blocks[2]));
    EXPECT_FALSE(IsMapped(blocks[3]->m_inbuf + sizeof blocks[3]->m_inbuf - 1));

    // The kept ones come out again before any new one is made.
    const std::set<request_block*> again{pool.take(), pool.take()};
    EXPECT_EQ(again, std::set<request_block*>({blocks[0], blocks[1]}));
    EXPECT_EQ(pool.free_blocks(), 0u);
    for (request_block* b : again) pool.give_back(b);
}

TEST(RequestPoolTest, WithoutMemoryTakeFailsButKeptBlocksAreStillHandedOut) {
    request_pool pool(1);
    request_block* kept = pool.take();
    ASSERT_NE(kept, nullptr);
    pool.give_back(kept);
    NoMemory none;
    EXPECT_EQ(pool.take(), kept);
    EXPECT_EQ(pool.take(), nullptr);
    pool.give_back(kept);
}

// A record reads into its block on one thread and gives it back on another;
// a block handed to two holders at once would mix their bytes.
TEST(RequestPoolTest, ThreadsTakingAndGivingBackAtOnceNeverShareABlock) {
    request_pool pool(8);
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    std::atomic<int> shared{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const char mark = static_cast<char>('a' + t);
            for (int i = 0; i < kRounds; ++i) {
                request_block* b = pool.take();
                if (b == nullptr) {
                    ++failed;
                    continue;
                }
                if (b->m_inbuf[0] != '\0' || b->m_head.m_out_len != 0) ++shared;
                std::memset(b->m_inbuf, mark, 64);
                b->m_head.m_out_len = t + 1;
                std::this_thread::yield();
                if (b->m_inbuf[63] != mark || b->m_head.m_out_len != t + 1) ++shared;
                std::memset(b->m_inbuf, 0, 64);
                b->clear();
                pool.give_back(b);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(shared.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_LE(pool.free_blocks(), 8u);
    EXPECT_GT(pool.free_blocks(), 0u);
}

}  // namespace
