// The mapping cache. Runs on the workers and the site build's loop thread,
// except release, which any thread may call. Mapping a file happens outside
// the mutex, so that one thread's slow disk does not hold up the others;
// unmapping happens under it. The cache never opens or closes a file.
#include "http/map_cache.h"

#include <sys/mman.h>

namespace {

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

map_cache::result map_cache::map_file(int fd, const struct stat& st) {
    result r;
    r.size = st.st_size;
    if (r.size == 0) {
        r.what = outcome::mapped;
        return r;
    }
    // The mapping stays valid once the caller closes the descriptor: no file
    // stays open while the response is sent.
    void* map = mmap(nullptr, static_cast<size_t>(r.size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return r;
    r.what = outcome::mapped;
    r.addr = static_cast<char*>(map);
    return r;
}

// Without a bound of its own, the forms may take as much as the mappings,
// and none is made of a file the cache would not keep.
map_cache::map_cache(size_t budget) : map_cache(budget, variant_budget(budget, budget / 4)) {}

map_cache::map_cache(size_t budget, const variant_budget& variants)
    : budget_(budget), variants_(variants.limit(), variants.largest_file()) {}

map_cache::~map_cache() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& kv : index_) {
        if (!kv.second->passing) unmap_(kv.second);
    }
    index_.clear();
    while (passing_ != nullptr) {
        map_entry* next = passing_->next_passing;
        unmap_(passing_);
        passing_ = next;
    }
    newest_ = oldest_ = nullptr;
}

void map_cache::unmap_(map_entry* entry) {
    if (entry->addr != nullptr) munmap(entry->addr, static_cast<size_t>(entry->size));
    if (entry->counted) bytes_ -= static_cast<size_t>(entry->size);
    delete entry;
}

bool map_cache::current_(const map_entry& entry, const struct stat& st) {
    return entry.dev == st.st_dev && entry.ino == st.st_ino && entry.size == st.st_size &&
           same_time(entry.mtime, st.st_mtim) && same_time(entry.ctime, st.st_ctim);
}

map_cache::result map_cache::acquire(int fd, const struct stat& st) {
    if (st.st_size == 0) return map_file(fd, st);
    const auto held = [](map_entry* entry) {
        result r;
        r.what = outcome::mapped;
        r.entry = entry;
        r.addr = entry->addr;
        r.size = entry->size;
        return r;
    };
    {
        std::lock_guard<std::mutex> lock(mutex_);
        map_entry* entry = hold_current_(st);
        // After the lookup, so that a passing mapping of this very file is
        // shared rather than unmapped and made again.
        sweep_passing_();
        if (entry != nullptr) return held(entry);
    }

    const result mine = map_file(fd, st);
    map_entry* entry = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Another worker may have mapped the same file meanwhile: share its
        // mapping, even when this one failed for want of address space.
        entry = hold_current_(st);
        if (entry == nullptr) {
            if (mine.what != outcome::mapped) return mine;
            return held(add_(mine, st));
        }
    }
    if (mine.addr != nullptr) munmap(mine.addr, static_cast<size_t>(mine.size));
    return held(entry);
}

map_entry* map_cache::add_(const result& r, const struct stat& st) {
    auto* fresh = new map_entry;
    fresh->dev = st.st_dev;
    fresh->ino = st.st_ino;
    fresh->size = r.size;
    fresh->mtime = st.st_mtim;
    fresh->ctime = st.st_ctim;
    fresh->addr = r.addr;
    fresh->holds.store(1, std::memory_order_relaxed);
    fresh->indexed = true;
    index_.emplace(key{fresh->dev, fresh->ino}, fresh);
    const size_t bytes = static_cast<size_t>(r.size);
    if (bytes <= budget_ / 4 && make_room_(bytes)) {
        fresh->counted = true;
        bytes_ += bytes;
        push_newest_(fresh);
    } else {
        make_passing_(fresh);
    }
    return fresh;
}

map_entry* map_cache::hold_current_(const struct stat& st) {
    const auto found = index_.find(key{st.st_dev, st.st_ino});
    if (found == index_.end()) return nullptr;
    map_entry* entry = found->second;
    if (current_(*entry, st)) {
        entry->holds.fetch_add(1, std::memory_order_relaxed);
        if (!entry->passing) {
            unlink_lru_(entry);
            push_newest_(entry);
        }
        return entry;
    }
    // The file changed or another took its inode: never served again.
    index_.erase(found);
    entry->indexed = false;
    if (entry->passing) return nullptr;  // the sweep unmaps it once unheld
    unlink_lru_(entry);
    // Acquire: every read of a response that let go happened before this.
    if (entry->holds.load(std::memory_order_acquire) == 0) {
        unmap_(entry);
    } else {
        make_passing_(entry);
    }
    return nullptr;
}

void map_cache::unlink_lru_(map_entry* entry) {
    if (entry->newer != nullptr) entry->newer->older = entry->older;
    if (entry->older != nullptr) entry->older->newer = entry->newer;
    if (newest_ == entry) newest_ = entry->older;
    if (oldest_ == entry) oldest_ = entry->newer;
    entry->newer = entry->older = nullptr;
}

void map_cache::push_newest_(map_entry* entry) {
    entry->older = newest_;
    entry->newer = nullptr;
    if (newest_ != nullptr) newest_->newer = entry;
    newest_ = entry;
    if (oldest_ == nullptr) oldest_ = entry;
}

// The entry is in no order. Its bytes, if counted, count until it is unmapped.
void map_cache::make_passing_(map_entry* entry) {
    entry->passing = true;
    entry->next_passing = passing_;
    passing_ = entry;
}

void map_cache::sweep_passing_() {
    map_entry** link = &passing_;
    while (*link != nullptr) {
        map_entry* entry = *link;
        // Acquire: every read of a response that let go happened before
        // this. Holds rise only under the mutex, so none can come now.
        if (entry->holds.load(std::memory_order_acquire) == 0) {
            *link = entry->next_passing;
            if (entry->indexed) index_.erase(key{entry->dev, entry->ino});
            unmap_(entry);
        } else {
            link = &entry->next_passing;
        }
    }
}

// Pushes out the least recently used unheld entries until `bytes` more fit
// in the budget; false when even that leaves no room.
bool map_cache::make_room_(size_t bytes) {
    sweep_passing_();
    map_entry* candidate = oldest_;
    while (bytes_ + bytes > budget_) {
        while (candidate != nullptr && candidate->holds.load(std::memory_order_acquire) != 0) {
            candidate = candidate->newer;
        }
        if (candidate == nullptr) return false;
        map_entry* victim = candidate;
        candidate = candidate->newer;
        index_.erase(key{victim->dev, victim->ino});
        unlink_lru_(victim);
        unmap_(victim);
    }
    return true;
}

size_t map_cache::mapped_bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

size_t map_cache::entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.size();
}
