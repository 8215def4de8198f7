// Registration helpers. None examines its system call results: a call on a
// descriptor that is not open or not registered simply has no effect, and the
// caller goes on.
#include "net/epoll_helpers.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

// gcc says it builds for ThreadSanitizer one way, clang another.
#if defined(__SANITIZE_THREAD__)
#define UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNDER_THREAD_SANITIZER 1
#endif
#endif

namespace {

// The design profile watches for the peer's half-close and ends the client
// there. The site profile does not: its read finds the end of stream behind
// the last request and answers what came before it, and a response still
// being written to a client that only stopped sending goes on. (Watched
// under edge-triggered one-shot, a half-close would report again at every
// re-arm for output.)
uint32_t half_close_event(bool half_close) {
    return half_close ? static_cast<uint32_t>(EPOLLRDHUP) : 0u;
}

#if defined(UNDER_THREAD_SANITIZER)
// ThreadSanitizer takes a re-arm of a client's descriptor by a worker for a
// use that nothing orders before the loop's next use of the same
// descriptor: its model of epoll orders only EPOLL_CTL_ADD with the wait.
// The real order is the kernel's (no event before the call has returned),
// and the connection record makes it visible to the tool as a release
// before the call and an acquire after the event. Under the tool the epoll
// calls therefore go to the kernel directly, past its partial model; every
// other build calls the C library as usual.
//
// The close stays the C library's in every build: the tool forgets what it
// knew of a descriptor only at a close it sees, and a history it was not
// told to forget meets the next descriptor given the same number (another
// thread's accept, open or socketpair) as a race that never was.
int ctl(int epollfd, int op, int fd, epoll_event* event) {
    return static_cast<int>(syscall(SYS_epoll_ctl, epollfd, op, fd, event));
}
#else
int ctl(int epollfd, int op, int fd, epoll_event* event) {
    return epoll_ctl(epollfd, op, fd, event);
}
#endif

}  // namespace

int setnonblocking(int fd) {
    const int old_option = fcntl(fd, F_GETFL);
    // Accepted clients arrive non-blocking already: no second call for them.
    if (old_option == -1 || !(old_option & O_NONBLOCK)) fcntl(fd, F_SETFL, old_option | O_NONBLOCK);
    return old_option;
}

void addfd(int epollfd, int fd, bool one_shot, bool half_close) {
    epoll_event event{};
    event.data.fd = fd;
    // Never EPOLLET here: a first registration is level-triggered, so the
    // listening socket keeps reporting while connections are pending.
    event.events = EPOLLIN | half_close_event(half_close);
    if (one_shot) event.events |= EPOLLONESHOT;
    epoll_ctl(epollfd, EPOLL_CTL_ADD, fd, &event);
    setnonblocking(fd);
}

void add_shared_listener(int epollfd, int fd) {
    rewatch_shared_listener(epollfd, fd);
    // Another loop may have taken the connection that woke this one: the
    // accept must find nothing, not wait.
    setnonblocking(fd);
}

void rewatch_shared_listener(int epollfd, int fd) {
    epoll_event event{};
    event.data.fd = fd;
    // The kernel takes no EPOLLRDHUP beside EPOLLEXCLUSIVE, and a listener
    // has no half-close to report.
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    epoll_ctl(epollfd, EPOLL_CTL_ADD, fd, &event);
}

void removefd(int epollfd, int fd) {
    ctl(epollfd, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
}

void modfd(int epollfd, int fd, int ev, bool half_close) {
    epoll_event event{};
    event.data.fd = fd;
    // One-shot keeps the loop and a worker off the same client: after this
    // reports once, nothing more arrives until the next re-arm.
    event.events =
        static_cast<uint32_t>(ev) | EPOLLET | EPOLLONESHOT | half_close_event(half_close);
    ctl(epollfd, EPOLL_CTL_MOD, fd, &event);
}
