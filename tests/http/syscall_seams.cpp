/*
 * Stands between the program and the kernel for four system calls, so that a test can cut writes
 * short or act just before a descriptor or path is used. The C functions at the end consult state
 * kept in this namespace and then enter the kernel through syscall. Tests arm that state
 * beforehand and clear it with Reset. No lock guards it, so it must not be changed while another
 * thread is making these calls.
 */
#include "tests/http/syscall_seams.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <deque>

namespace seams {
namespace {

// Only the test thread arms these, and only around single-threaded code.
int scripted_fd = -1;
// What is left of the script; each writev on the scripted descriptor takes one entry from the
// front.
std::deque<long> limits;
std::vector<WritevCall> calls;
// An empty function means the hook is not armed.
std::function<void(int, int)> epoll_hook;
std::function<void(const char*)> open_hook;

// Calling writev by name would come back to this executable's own definition and recurse without
// end.
ssize_t real_writev(int fd, const iovec* iov, int count) {
    return syscall(SYS_writev, fd, iov, count);
}

}  // namespace

// Replaces the former script and its records, so one descriptor is scripted at a time.
void ScriptWritev(int fd, std::vector<long> script) {
    scripted_fd = fd;
    limits.assign(script.begin(), script.end());
    calls.clear();
}

// This is the live record: later writes add to it, and ScriptWritev and Reset empty it.
const std::vector<WritevCall>& WritevCalls() { return calls; }

void OnEpollCtl(std::function<void(int op, int fd)> hook) { epoll_hook = std::move(hook); }

void BeforeOpen(std::function<void(const char* path)> hook) { open_hook = std::move(hook); }

void Reset() {
    open_hook = nullptr;
    scripted_fd = -1;
    limits.clear();
    calls.clear();
    epoll_hook = nullptr;
}

ssize_t limited_writev(int fd, const iovec* iov, int count) {
    if (fd != scripted_fd) return real_writev(fd, iov, count);
    size_t offered = 0;
    for (int i = 0; i < count; ++i) offered += iov[i].iov_len;
    // Means the script has run out: the call is passed on whole but still recorded. It must differ
    // from WOULD_BLOCK, which is -1.
    long limit = -2;
    if (!limits.empty()) {
        limit = limits.front();
        limits.pop_front();
    }
    if (limit == WOULD_BLOCK) {
        calls.push_back({offered, {}});
        errno = EAGAIN;
        return -1;
    }
    // The first `limit` bytes of the vector, in order.
    std::vector<iovec> cut;
    // With a limit of 5 and pieces of 3 and 4 bytes, the loop passes on 3 and then 2.
    size_t room = limit < 0 ? offered : std::min(offered, static_cast<size_t>(limit));
    for (int i = 0; i < count && room > 0; ++i) {
        const size_t take = std::min(room, iov[i].iov_len);
        if (take > 0) cut.push_back({iov[i].iov_base, take});
        room -= take;
    }
    const ssize_t n = real_writev(fd, cut.data(), static_cast<int>(cut.size()));
    // Saved because building the record may allocate and change errno, which the caller reads
    // after a failure.
    const int err = errno;
    WritevCall call{offered, {}};
    // The kernel may take less than the cut vector, so the record follows n, not the limit; a
    // failed call records no bytes.
    for (size_t i = 0, left = n > 0 ? static_cast<size_t>(n) : 0; i < cut.size() && left > 0; ++i) {
        const size_t take = std::min(left, cut[i].iov_len);
        call.accepted.append(static_cast<const char*>(cut[i].iov_base), take);
        left -= take;
    }
    calls.push_back(std::move(call));
    errno = err;
    return n;
}

void before_epoll_ctl(int op, int fd) {
    if (epoll_hook) epoll_hook(op, fd);
}

void before_open(const char* path) {
    if (open_hook) open_hook(path);
}

}  // namespace seams

// The executable's own definitions take the place of the C library's for
// every caller linked into it, the record's code included.
extern "C" ssize_t writev(int fd, const iovec* iov, int count) {
    return seams::limited_writev(fd, iov, count);
}

// The hook runs before the kernel sees the change, and cannot alter the call or its result.
extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* event) noexcept {
    seams::before_epoll_ctl(op, fd);
    return static_cast<int>(syscall(SYS_epoll_ctl, epfd, op, fd, event));
}

namespace {

int seamed_openat(int dirfd, const char* path, int flags, mode_t mode) {
    seams::before_open(path);
    return static_cast<int>(syscall(SYS_openat, dirfd, path, flags, mode));
}

}  // namespace

// The mode is there only when the flags ask to create.
#define OPEN_MODE(flags, mode)                              \
    mode_t mode = 0;                                        \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                  \
        va_list mode_args;                                  \
        va_start(mode_args, flags);                         \
        mode = static_cast<mode_t>(va_arg(mode_args, int)); \
        va_end(mode_args);                                  \
    }

// The mode is fetched by a macro, not a helper function, because va_start works only inside the
// variadic function itself.
extern "C" int open(const char* path, int flags, ...) {
    OPEN_MODE(flags, mode);
    return seamed_openat(AT_FDCWD, path, flags, mode);
}

extern "C" int openat(int dirfd, const char* path, int flags, ...) {
    OPEN_MODE(flags, mode);
    return seamed_openat(dirfd, path, flags, mode);
}
