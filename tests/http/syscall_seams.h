// Fault injection at the system call boundary. This executable defines its
// own writev, epoll_ctl, open and openat; all pass straight through to the kernel unless a
// test arms them.
#ifndef TESTS_HTTP_SYSCALL_SEAMS_H
#define TESTS_HTTP_SYSCALL_SEAMS_H

#include <sys/epoll.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace seams {

// Entries of a writev script: at most this many bytes, or EAGAIN.
inline constexpr long WOULD_BLOCK = -1;

struct WritevCall {
    size_t offered;        // bytes the caller asked to write
    std::string accepted;  // the bytes that went out
};

// The next calls of writev on `fd` take at most the scripted number of bytes
// each; after the script they pass through. Every call on `fd` is recorded.
void ScriptWritev(int fd, std::vector<long> limits);
const std::vector<WritevCall>& WritevCalls();

// Runs before every epoll_ctl of this process, while armed.
void OnEpollCtl(std::function<void(int op, int fd)> hook);
// Under ThreadSanitizer the epoll helpers call the kernel directly, past the
// tool's model of epoll (net/epoll_helpers.cpp), and so past this seam too.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool EPOLL_SEAM_REACHED = false;
#else
inline constexpr bool EPOLL_SEAM_REACHED = true;
#endif

// Runs before every open and openat of this process, while armed, with the
// path as given (relative to the folder's descriptor for openat).
void BeforeOpen(std::function<void(const char* path)> hook);

void Reset();

}  // namespace seams

#endif  // TESTS_HTTP_SYSCALL_SEAMS_H
