// Open read-only mappings of served files, one per file however many
// responses send it, so that a request for a file already mapped costs no
// mapping, a finished response no munmap, and many downloads of one big file
// take its size of address space once, not once each.
//
// Workers, and the site build's loop thread, look up and fill the cache
// under its mutex; a thread that ends a response only lets go of a mapping
// (one atomic decrement, no lock, no system call). A mapping is unmapped
// only by a thread that looks up, and only once no response reads from it;
// the default build's loop thread never does.
//
// Files up to a quarter of the budget are kept once no response holds them,
// least recently used first out. Larger files, and files that find the
// budget taken by held mappings, are shared while held and go at the first
// worker's pass after their last release: keeping them would push out most
// of the small files for one big one, and no byte budget bounds them anyway,
// only the number of distinct files in flight does.
//
// The cache maps from the descriptor resolution opened and tested, never
// from a path: what is served is what was tested. An entry is current only
// while the status of that descriptor matches the file that was mapped:
// device, inode, size, modification and change time to the nanosecond. A
// changed or replaced file therefore misses and is mapped anew, while the
// old mapping stays valid for the responses still reading it.
#ifndef HTTP_MAP_CACHE_H
#define HTTP_MAP_CACHE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "http/file_variants.h"

struct map_entry {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    char* addr = nullptr;
    // Responses reading from the mapping. Raised under the cache's mutex,
    // lowered by whoever finishes the response, with no lock.
    std::atomic<int> holds{0};
    // The rest is read and written under the cache's mutex only.

    // Its bytes count against the budget until it is unmapped.
    bool counted = false;
    // The index names it: it is the file's current mapping.
    bool indexed = false;
    // Least recently used order of the kept entries, the ones not passing.
    map_entry* newer = nullptr;
    map_entry* older = nullptr;
    // Passing: unmapped by the first worker that finds it unheld, whether it
    // was never kept or went stale while held.
    bool passing = false;
    map_entry* next_passing = nullptr;

    // What the site build derives from this version of the file; it leaves
    // with the mapping. Any worker that holds the entry may use it.
    file_variants variants;
};

class map_cache {
  public:
    // What acquire found: a held mapping, or why there is none.
    enum class outcome { mapped, failed };
    struct result {
        outcome what = outcome::failed;
        // Held for the caller whenever there is an address and the cache
        // made it; null for map_file's mappings (the caller's alone: release
        // them with munmap) and whenever there is no mapping.
        map_entry* entry = nullptr;
        char* addr = nullptr;
        off_t size = 0;
    };

    // `budget` bounds the bytes of the mappings the cache keeps, held ones
    // included; a file larger than `budget` / 4 is only ever passing.
    explicit map_cache(size_t budget);
    // The same, with `variants` bounding the compressed forms of the kept
    // files (see file_variants.h).
    map_cache(size_t budget, const variant_budget& variants);
    // Unmaps everything; nothing may be held any more.
    ~map_cache();
    map_cache(const map_cache&) = delete;
    map_cache& operator=(const map_cache&) = delete;

    // Worker: a mapping of the regular file open on `fd`, whose fstat is
    // `st`, of st.st_size bytes. A file of size 0 yields `mapped` with no
    // address. The descriptor stays the caller's to close.
    result acquire(int fd, const struct stat& st);

    // Maps the file open on `fd` (fstat `st`) for one caller alone, as the
    // cache does on a miss; `fd` stays open.
    static result map_file(int fd, const struct stat& st);

    // Any thread: the response no longer reads from the mapping.
    static void release(map_entry* entry) { entry->holds.fetch_sub(1, std::memory_order_release); }

    // For tests: the bytes counted against the budget, and the files with
    // a current mapping (kept or passing).
    size_t mapped_bytes();
    size_t entries();
    size_t budget() const { return budget_; }

    // Worker, holding `entry`: whether the cache keeps it once unheld. Only
    // a kept entry's forms are worth making: a passing one's would be made
    // again with its next mapping. Fixed when the entry is made.
    static bool kept(const map_entry* entry) { return entry->counted; }
    variant_budget* variants() { return &variants_; }

  private:
    struct key {
        dev_t dev;
        ino_t ino;
        bool operator==(const key& other) const { return dev == other.dev && ino == other.ino; }
    };
    struct key_hash {
        size_t operator()(const key& k) const {
            return std::hash<unsigned long long>()(static_cast<unsigned long long>(k.ino) * 31u +
                                                   static_cast<unsigned long long>(k.dev));
        }
    };

    // All with mutex_ held.
    static bool current_(const map_entry& entry, const struct stat& st);
    // The current entry of the file `st` describes, held for the caller (and
    // made the most recently used, if kept); a stale one is dropped.
    map_entry* hold_current_(const struct stat& st);
    // A new entry for what `r` mapped, held for the caller.
    map_entry* add_(const result& r, const struct stat& st);
    void unlink_lru_(map_entry* entry);
    void push_newest_(map_entry* entry);
    void make_passing_(map_entry* entry);
    // Unmaps and deletes an entry the cache lets go of; its bytes stop
    // counting.
    void unmap_(map_entry* entry);
    void sweep_passing_();
    bool make_room_(size_t bytes);

    const size_t budget_;
    std::mutex mutex_;
    std::unordered_map<key, map_entry*, key_hash> index_;
    map_entry* newest_ = nullptr;
    map_entry* oldest_ = nullptr;
    map_entry* passing_ = nullptr;
    size_t bytes_ = 0;
    // Declared after nothing that outlives it: every entry, and so every
    // form counted in it, is gone by the time it is.
    variant_budget variants_;
};

#endif  // HTTP_MAP_CACHE_H
