// The site build's open files: for a path the walk under the root let
// through, the descriptor it opened and the status it judged, kept so that
// the next request for the same path costs one fstat instead of a walk of
// opens, stats and a close.
//
// One per event loop, entered only by its loop thread: no lock. Workers
// resolve without it.
//
// An entry is trusted only for INTERVAL after its walk, and within it only
// while an fstat of the kept descriptor shows the same file, unchanged and
// still linked. A file replaced, written, removed or made unreadable to
// others (a chmod moves its change time) is therefore walked again at its
// next request. The folders on the way are not looked at between walks: a
// folder closed to others is seen at the next walk, within the interval.
//
// Responses read from the mapping the mapping cache made of the descriptor,
// never from the descriptor itself, so an entry's descriptor may be closed
// whenever the entry leaves.
#ifndef HTTP_OPEN_FILES_H
#define HTTP_OPEN_FILES_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

class open_files {
  public:
    // Monotonic nanoseconds; tests drive their own.
    using clock_reader = int64_t (*)();
    static int64_t monotonic_ns();

    // Enough for the pages and assets of a site; each takes one descriptor.
    static constexpr size_t DEFAULT_ENTRIES = 1024;
    // How long a walk's verdict holds: a folder's permission change waits
    // at most this long.
    static constexpr int64_t DEFAULT_INTERVAL_NS = 1000000000;

    explicit open_files(size_t capacity = DEFAULT_ENTRIES,
                        int64_t interval_ns = DEFAULT_INTERVAL_NS,
                        clock_reader clock = monotonic_ns);
    // Closes every kept descriptor.
    ~open_files();
    open_files(const open_files&) = delete;
    open_files& operator=(const open_files&) = delete;

    struct found {
        // Still the cache's: valid until the next call of find or keep.
        int fd;
        // The descriptor's status just now.
        struct stat st;
        // The whole path the walk ended at (a folder's index for a folder).
        std::string_view path;
    };
    // The entry of `key` when it is still to be trusted; false otherwise,
    // and an entry that is no longer trusted leaves, its descriptor closed.
    bool find(std::string_view key, found* out);
    // Takes `fd`, opened by a walk of `key` that ended at `path` with the
    // status `st`, in place of any entry of `key`; the least recently used
    // entry leaves when the cache is full. The descriptor is closed at once
    // when it cannot be kept.
    void keep(std::string_view key, int fd, const struct stat& st, std::string_view path);
    // Closes every descriptor kept.
    void clear();

    size_t size() const { return index_.size(); }

  private:
    struct entry {
        std::string key;
        std::string path;
        int fd = -1;
        struct stat st {};
        int64_t walked_at = 0;
        entry* newer = nullptr;
        entry* older = nullptr;
    };

    void drop_(entry* e);
    void unlink_(entry* e);
    void push_newest_(entry* e);

    const size_t capacity_;
    const int64_t interval_ns_;
    const clock_reader clock_;
    // Keyed by views of the entries' own keys, so a lookup builds no string.
    std::unordered_map<std::string_view, std::unique_ptr<entry>> index_;
    entry* newest_ = nullptr;
    entry* oldest_ = nullptr;
};

// The open files of the loop running on this thread; null on every other
// thread, so that only a loop thread resolves through them.
open_files* loop_open_files();
// The loop thread names its cache for the time it runs a batch.
class loop_open_files_scope {
  public:
    explicit loop_open_files_scope(open_files* files);
    ~loop_open_files_scope();
    loop_open_files_scope(const loop_open_files_scope&) = delete;
    loop_open_files_scope& operator=(const loop_open_files_scope&) = delete;

  private:
    open_files* saved_;
};

#endif  // HTTP_OPEN_FILES_H
