// The registration calls the server makes for every descriptor it watches.
//
// Every event mask of the system lives in epoll_helpers.cpp, so the loop and
// the connection records cannot disagree on how a descriptor is watched. The
// functions keep no state and any thread may call them.
#ifndef NET_EPOLL_HELPERS_H
#define NET_EPOLL_HELPERS_H

// Adds O_NONBLOCK; returns the flags the descriptor had before.
int setnonblocking(int fd);
// First registration: level-triggered input and, when `half_close` (the
// design profile's choice), the peer's half-close, one-shot on request; the
// descriptor is made non-blocking afterwards.
void addfd(int epollfd, int fd, bool one_shot, bool half_close);
// A listening socket that several epoll instances watch: a pending
// connection wakes one instance that waits, never one that is busy or
// stuck; non-blocking afterwards, as addfd makes it.
void add_shared_listener(int epollfd, int fd);
// A shared listener registered again after a rest (see event_loop): it
// joins the back of the listener's queue of instances. Registration alone;
// the descriptor is non-blocking already.
void rewatch_shared_listener(int epollfd, int fd);
// Deregisters and closes, whether or not the descriptor was registered.
void removefd(int epollfd, int fd);
// Re-arms a one-shot registration, edge-triggered, for `ev` (EPOLLIN or
// EPOLLOUT) alone, and the half-close as addfd has it.
void modfd(int epollfd, int fd, int ev, bool half_close);

#endif  // NET_EPOLL_HELPERS_H
