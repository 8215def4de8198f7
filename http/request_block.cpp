// The blocks of requests in flight and their pool. Entered by the loop
// thread and the workers; the pool's list is the one thing they share, under
// its lock.
#include "http/request_block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace {

// Each block a mapping of its own, so that one given back beyond the pool's
// bound returns its pages to the system at once, where a heap would keep
// them for the next allocation of any size.
size_t mapped_size() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (sizeof(request_block) + page - 1) / page * page;
}

void* map_zeroed(size_t bytes) {
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

}  // namespace

std::atomic<block_source> request_block_source{map_zeroed};

void request_block::clear() {
    m_request.reset();
    m_head.clear();
    std::memset(&m_stat, 0, sizeof m_stat);
    std::memset(&m_site, 0, sizeof m_site);
    m_out.clear();
}

const request_block& request_block::empty() {
    static const request_block* const none = [] {
        // Static storage is zero already: the input is, and clear() does the rest.
        static request_block block;
        block.clear();
        return &block;
    }();
    return *none;
}

request_pool::request_pool(size_t keep_free) : keep_free_(keep_free) { free_.reserve(keep_free); }

request_pool::~request_pool() {
    for (request_block* block : free_) munmap(block, mapped_size());
}

request_block* request_pool::take() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!free_.empty()) {
            request_block* block = free_.back();
            free_.pop_back();
            return block;
        }
    }
    void* memory = request_block_source.load(std::memory_order_relaxed)(mapped_size());
    if (memory == nullptr) return nullptr;
    auto* block = new (memory) request_block;
    block->clear();
    return block;
}

void request_pool::give_back(request_block* block) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (free_.size() < keep_free_) {
            free_.push_back(block);
            return;
        }
    }
    munmap(block, mapped_size());
}

size_t request_pool::free_blocks() const {
    std::lock_guard<std::mutex> hold(lock_);
    return free_.size();
}

request_pool& request_pool::shared() {
    static request_pool* const pool = new request_pool(SHARED_KEEP_FREE);
    return *pool;
}
