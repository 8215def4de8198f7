// What the site build derives from one version of a file, kept beside its
// mapping in the mapping cache: whether its bytes are valid UTF-8, and its
// compressed forms. Each is made once per version, by the first worker that
// needs it, and read by every response after it without a lock: a hit
// costs neither a scan nor a compression.
//
// The compressed forms share one byte budget across the cache. A form that
// would take the budget past its bound is not made (the answer goes out as
// it is) until forms of other files leave with their mappings.
#ifndef HTTP_FILE_VARIANTS_H
#define HTTP_FILE_VARIANTS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "http/encoding.h"
#include "http/utf8.h"

// Bytes the compressed forms of all files may take together, and the
// largest file that is compressed.
class variant_budget {
  public:
    variant_budget(size_t limit, size_t largest_file) : limit_(limit), largest_(largest_file) {}
    // A bound to copy, not a count: the copy starts at zero.
    variant_budget(const variant_budget& other) : variant_budget(other.limit_, other.largest_) {}
    // Counts `bytes` if they fit, else false.
    bool reserve(size_t bytes);
    void give_back(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
    size_t used() const { return used_.load(std::memory_order_relaxed); }
    size_t largest_file() const { return largest_; }
    size_t limit() const { return limit_; }

  private:
    const size_t limit_;
    const size_t largest_;
    std::atomic<size_t> used_{0};
};

// A compressed form: absent (never made, or not smaller), or bytes.
struct coded_bytes {
    const char* bytes;
    size_t size;
};

class file_variants {
  public:
    file_variants() = default;
    // Frees the forms and gives their bytes back to the budget; no response
    // may read them any more.
    ~file_variants();
    file_variants(const file_variants&) = delete;
    file_variants& operator=(const file_variants&) = delete;

    // Worker: the verdict on the file's `size` bytes at `map`, judged once.
    bool utf8(const char* map, size_t size);

    // The file's bytes in `coding` (gzip or br), made now if never tried and
    // `may_make` (a worker; the loop thread only takes what is made);
    // {nullptr, 0} when the budget has no room, the file is too large or too
    // small, or the coding gains nothing. `map` and `size` are the file's,
    // the same on every call.
    coded_bytes coded(content_coding coding, const char* map, size_t size, variant_budget* budget,
                      bool may_make);

    // What coded() would give for `coding` now: the form made, nothing, or
    // a form a worker would make (never tried, the file within the bounds
    // and the budget with room for it). Any thread; a worker may change it
    // right after.
    enum class form_outlook { none, ready, to_make };
    form_outlook outlook(content_coding coding, size_t size, const variant_budget& budget) const;

    // Whether every coding of `mask` (bits of sibling_bit) was found to
    // have no precompressed sibling less than SIBLING_RECHECK_NS before
    // `now_ns` (monotonic), and noting that it was just now. A sibling put
    // beside a file that stays as it is is therefore seen within that time;
    // a changed file is another version and looks at once.
    bool siblings_missing(unsigned mask, int64_t now_ns) const;
    void note_siblings_missing(unsigned mask, int64_t now_ns);
    static unsigned sibling_bit(content_coding coding) {
        return 1u << static_cast<unsigned>(coding);
    }

  private:
    enum : int { UNTRIED = 0, READY = 1, NONE = 2 };
    struct form {
        std::atomic<int> state{UNTRIED};
        char* bytes = nullptr;
        size_t size = 0;
    };
    form& form_of(content_coding coding) { return coding == content_coding::br ? br_ : gzip_; }
    const form& form_of(content_coding coding) const {
        return coding == content_coding::br ? br_ : gzip_;
    }

    std::atomic<int> utf8_{UNTRIED};
    // Until when (monotonic milliseconds, above the low byte) the codings
    // of the low byte are known to have no sibling; 0: unknown. Two workers
    // noting at once may lose one's bits, which costs one lookup more.
    std::atomic<uint64_t> missing_siblings_{0};
    form gzip_;
    form br_;
    // Held while a form is made, so that two workers asking for the same
    // file at once compress it once.
    std::mutex making_;
    // The budget the forms were counted in; set with the first form.
    variant_budget* budget_ = nullptr;
};

// Files smaller than this go as they are: what a coding saves on them is
// less than the header that names it costs the client to decode.
inline constexpr size_t SMALLEST_CODED_FILE = 1024;

// How long a missing sibling is taken as missing: the walk that looks for
// one costs a hit about a third of its time.
inline constexpr int64_t SIBLING_RECHECK_NS = 1000000000;

#endif  // HTTP_FILE_VARIANTS_H
