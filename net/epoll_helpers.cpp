// Registration helpers. None examines its system call results: a call on a
// descriptor that is not open or not registered simply has no effect, and the
// caller goes on.
#include "net/epoll_helpers.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

int setnonblocking(int fd) {
    const int old_option = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, old_option | O_NONBLOCK);
    return old_option;
}

void addfd(int epollfd, int fd, bool one_shot) {
    epoll_event event{};
    event.data.fd = fd;
    // Never EPOLLET here: a first registration is level-triggered, so the
    // listening socket keeps reporting while connections are pending.
    event.events = EPOLLIN | EPOLLRDHUP;
    if (one_shot) event.events |= EPOLLONESHOT;
    epoll_ctl(epollfd, EPOLL_CTL_ADD, fd, &event);
    setnonblocking(fd);
}

void removefd(int epollfd, int fd) {
    epoll_ctl(epollfd, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
}

void modfd(int epollfd, int fd, int ev) {
    epoll_event event{};
    event.data.fd = fd;
    // One-shot keeps the loop and a worker off the same client: after this
    // reports once, nothing more arrives until the next re-arm.
    event.events = static_cast<uint32_t>(ev) | EPOLLET | EPOLLONESHOT | EPOLLRDHUP;
    epoll_ctl(epollfd, EPOLL_CTL_MOD, fd, &event);
}
