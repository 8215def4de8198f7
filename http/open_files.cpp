// The open-file cache of one loop. Its loop thread alone enters it; it
// closes descriptors but opens none.
#include "http/open_files.h"

#include <time.h>
#include <unistd.h>

#include <new>

namespace {

thread_local open_files* t_loop_files = nullptr;

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// What the walk judged still describes what the descriptor names now. A
// file removed, or replaced by a rename, is no longer linked.
bool unchanged(const struct stat& walked, const struct stat& now) {
    return now.st_nlink > 0 && walked.st_dev == now.st_dev && walked.st_ino == now.st_ino &&
           walked.st_size == now.st_size && same_time(walked.st_mtim, now.st_mtim) &&
           same_time(walked.st_ctim, now.st_ctim);
}

}  // namespace

int64_t open_files::monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

open_files::open_files(size_t capacity, int64_t interval_ns, clock_reader clock)
    : capacity_(capacity), interval_ns_(interval_ns), clock_(clock) {}

open_files::~open_files() { clear(); }

void open_files::clear() {
    for (auto& kv : index_) close(kv.second->fd);
    index_.clear();
    newest_ = oldest_ = nullptr;
}

bool open_files::find(std::string_view key, found* out) {
    const auto it = index_.find(key);
    if (it == index_.end()) return false;
    entry* e = it->second.get();
    struct stat now {};
    if (clock_() - e->walked_at >= interval_ns_ || fstat(e->fd, &now) != 0 ||
        !unchanged(e->st, now)) {
        drop_(e);
        return false;
    }
    unlink_(e);
    push_newest_(e);
    out->fd = e->fd;
    out->st = now;
    out->path = e->path;
    return true;
}

void open_files::keep(std::string_view key, int fd, const struct stat& st, std::string_view path) {
    if (capacity_ == 0) {
        close(fd);
        return;
    }
    const auto it = index_.find(key);
    if (it != index_.end()) drop_(it->second.get());
    if (index_.size() >= capacity_) drop_(oldest_);
    std::unique_ptr<entry> e(new (std::nothrow) entry);
    if (e == nullptr) {
        close(fd);
        return;
    }
    try {
        e->key.assign(key);
        e->path.assign(path);
        e->fd = fd;
        e->st = st;
        e->walked_at = clock_();
        entry* raw = e.get();
        index_.emplace(std::string_view(raw->key), std::move(e));
        push_newest_(raw);
    } catch (const std::bad_alloc&) {
        // Served all the same; only the next request walks again.
        close(fd);
    }
}

void open_files::drop_(entry* e) {
    unlink_(e);
    close(e->fd);
    // By position: the key the index is looked up by lives in the entry.
    index_.erase(index_.find(std::string_view(e->key)));
}

void open_files::unlink_(entry* e) {
    if (e->newer != nullptr) e->newer->older = e->older;
    if (e->older != nullptr) e->older->newer = e->newer;
    if (newest_ == e) newest_ = e->older;
    if (oldest_ == e) oldest_ = e->newer;
    e->newer = e->older = nullptr;
}

void open_files::push_newest_(entry* e) {
    e->older = newest_;
    e->newer = nullptr;
    if (newest_ != nullptr) newest_->newer = e;
    newest_ = e;
    if (oldest_ == nullptr) oldest_ = e;
}

open_files* loop_open_files() { return t_loop_files; }

loop_open_files_scope::loop_open_files_scope(open_files* files) : saved_(t_loop_files) {
    t_loop_files = files;
}

loop_open_files_scope::~loop_open_files_scope() { t_loop_files = saved_; }
