// The per-version verdicts and forms of a file. Runs on the workers, and on
// a site loop thread, which only takes what is made; the destructor on
// whichever thread's resolution lets go of the mapping.
#include "http/file_variants.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "http/compress.h"
#include "http/utf8.h"

bool variant_budget::reserve(size_t bytes) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
        if (bytes > limit_ || used > limit_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

file_variants::~file_variants() {
    for (form* f : {&gzip_, &br_}) {
        if (f->bytes == nullptr) continue;
        std::free(f->bytes);
        if (budget_ != nullptr) budget_->give_back(f->size);
    }
}

bool file_variants::siblings_missing(unsigned mask, int64_t now_ns) const {
    const uint64_t known = missing_siblings_.load(std::memory_order_relaxed);
    const int64_t until_ms = static_cast<int64_t>(known >> 8);
    return known != 0 && now_ns / 1000000 < until_ms && (known & mask) == mask;
}

void file_variants::note_siblings_missing(unsigned mask, int64_t now_ns) {
    const uint64_t known = missing_siblings_.load(std::memory_order_relaxed);
    const int64_t now_ms = now_ns / 1000000;
    // Bits noted before hold until their own time: the new ones join them
    // under it, so that no lookup of some codings extends what was seen of
    // others. Once it has passed, the new bits start a time of their own.
    if (known != 0 && now_ms < static_cast<int64_t>(known >> 8)) {
        missing_siblings_.store(known | mask, std::memory_order_relaxed);
        return;
    }
    const uint64_t until = static_cast<uint64_t>(now_ms + SIBLING_RECHECK_NS / 1000000);
    missing_siblings_.store((until << 8) | mask, std::memory_order_relaxed);
}

bool file_variants::utf8(const char* map, size_t size) {
    int verdict = utf8_.load(std::memory_order_relaxed);
    if (verdict == UNTRIED) {
        // Two workers may both judge: the verdict is the same either way.
        verdict = valid_utf8(map, size) ? READY : NONE;
        utf8_.store(verdict, std::memory_order_relaxed);
    }
    return verdict == READY;
}

file_variants::form_outlook file_variants::outlook(content_coding coding, size_t size,
                                                   const variant_budget& budget) const {
    if (coding == content_coding::identity || size < SMALLEST_CODED_FILE ||
        size > budget.largest_file()) {
        return form_outlook::none;
    }
    const int state = form_of(coding).state.load(std::memory_order_acquire);
    if (state == READY) return form_outlook::ready;
    if (state == NONE) return form_outlook::none;
    const size_t used = budget.used();
    const bool room = size <= budget.limit() && used <= budget.limit() - size;
    return room ? form_outlook::to_make : form_outlook::none;
}

coded_bytes file_variants::coded(content_coding coding, const char* map, size_t size,
                                 variant_budget* budget, bool may_make) {
    if (coding == content_coding::identity || size < SMALLEST_CODED_FILE ||
        size > budget->largest_file()) {
        return {nullptr, 0};
    }
    form& f = form_of(coding);
    // Acquire: the bytes were written before the state said READY.
    int state = f.state.load(std::memory_order_acquire);
    if (state == UNTRIED && may_make) {
        std::lock_guard<std::mutex> lock(making_);
        state = f.state.load(std::memory_order_acquire);
        if (state != UNTRIED) {
            // Made by the worker this one waited for.
        } else if (!budget->reserve(size)) {
            // No room now; a later request tries again, once forms of other
            // files have left.
            return {nullptr, 0};
        } else {
            char* bytes = nullptr;
            size_t made = 0;
            if (compress_bytes(coding, map, size, &bytes, &made)) {
                // The reservation was for the worst case, the file's size.
                budget->give_back(size - made);
                budget_ = budget;
                f.bytes = bytes;
                f.size = made;
                state = READY;
            } else {
                budget->give_back(size);
                state = NONE;
            }
            f.state.store(state, std::memory_order_release);
        }
    }
    if (state != READY) return {nullptr, 0};
    return {f.bytes, f.size};
}
