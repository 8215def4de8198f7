// The loop's tables indexed by descriptor, in memory that costs pages only
// for the descriptors that are used. Loop thread only.
#include "server/client_table.h"

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace {

// Zero-filled memory of which the kernel maps only the pages that are
// written: tables indexed by descriptor then cost memory only for the
// descriptors that are used, not for the 65536 that might be.
void* zeroed_pages(size_t bytes) {
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    // A huge page would make the first record written cost two megabytes.
    madvise(pages, bytes, MADV_NOHUGEPAGE);
    return pages;
}

template <class T>
T* zeroed_array(int count) {
    return static_cast<T*>(zeroed_pages(sizeof(T) * static_cast<size_t>(count)));
}

template <class T>
void release_array(T* array, int count) {
    if (array != nullptr) munmap(array, sizeof(T) * static_cast<size_t>(count));
}

}  // namespace

http_conn* new_conn_table(int count) {
    auto* table = zeroed_array<http_conn>(count);
    // Constructs nothing that is not already zero: the pages stay unmapped.
    for (int i = 0; i < count; ++i) new (&table[i]) http_conn(http_conn::in_zeroed_memory{});
    return table;
}

void release_conn_table(http_conn* table, int count) { release_array(table, count); }

// All-zero is an empty client-data record and a descriptor never touched.
client_table::client_table(http_conn* conns, int count)
    : conns_(conns),
      count_(count),
      clients_(zeroed_array<c_data>(count)),
      touched_in_batch_(nullptr),
      request_started_(nullptr) {
    try {
        touched_in_batch_ = zeroed_array<unsigned long>(count);
        request_started_ = zeroed_array<time_t>(count);
    } catch (...) {
        release_array(clients_, count);
        release_array(touched_in_batch_, count);
        throw;
    }
}

client_table::~client_table() {
    release_array(clients_, count_);
    release_array(touched_in_batch_, count_);
    release_array(request_started_, count_);
}
