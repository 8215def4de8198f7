// Open read-only mappings of served files, shared by every response that
// sends the same file, so that a request for a file already mapped costs no
// mapping, and a finished response no munmap.
//
// Workers look up and fill the cache under its mutex; the loop thread only
// lets go of a mapping (one atomic decrement, no lock, no system call). A
// mapping is unmapped only by a worker, and only once no response reads from
// it.
//
// The cache maps from the descriptor resolution opened and tested, never
// from a path: what is served is what was tested. An entry is current only
// while the status of that descriptor matches the file that was mapped:
// device, inode, size, modification and change time to the nanosecond. A
// changed or replaced file therefore misses and is mapped anew.
#ifndef HTTP_MAP_CACHE_H
#define HTTP_MAP_CACHE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_map>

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
    // Least recently used order of the entries in the index (mutex).
    map_entry* newer = nullptr;
    map_entry* older = nullptr;
    // Out of the index (stale, or pushed out) but still held: unmapped by
    // the first worker that finds it unheld (mutex).
    bool retired = false;
    map_entry* next_retired = nullptr;
};

class map_cache {
  public:
    // What acquire found: a held mapping, or why there is none.
    enum class outcome { mapped, failed };
    struct result {
        outcome what = outcome::failed;
        // Held for the caller when the cache keeps the mapping; null for a
        // mapping that is the caller's alone (release it with munmap), and
        // whenever there is no mapping.
        map_entry* entry = nullptr;
        char* addr = nullptr;
        off_t size = 0;
    };

    // `budget` bounds the bytes of all mappings the cache keeps, held ones
    // included; a file larger than `budget` / 4 is never kept.
    explicit map_cache(size_t budget);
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

    // For tests: what the cache keeps.
    size_t mapped_bytes();
    size_t entries();
    size_t budget() const { return budget_; }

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
    // The current entry of the file `st` describes, held for the caller and
    // made the most recently used; a stale one is dropped.
    map_entry* hold_current_(const struct stat& st);
    void unlink_lru_(map_entry* entry);
    void push_newest_(map_entry* entry);
    void drop_(map_entry* entry);
    // Unmaps and deletes an entry the cache lets go of; its bytes stop
    // counting.
    void unmap_(map_entry* entry);
    void sweep_retired_();
    bool make_room_(size_t bytes);

    const size_t budget_;
    std::mutex mutex_;
    std::unordered_map<key, map_entry*, key_hash> index_;
    map_entry* newest_ = nullptr;
    map_entry* oldest_ = nullptr;
    map_entry* retired_ = nullptr;
    size_t bytes_ = 0;
};

#endif  // HTTP_MAP_CACHE_H
