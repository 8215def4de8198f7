// One event loop's context: everything a loop and the records it accepted
// read of their loop, held in one object per loop instead of class-wide
// state, so that several loops can be threads of one process.
//
// The loop's owner fills it before the loop's first wait; from then on the
// loop thread reads it, and so do the workers processing its records. Only
// the draining flag and the client count change while the loop runs; the
// count may be shared by every loop of the process.
#ifndef HTTP_LOOP_CONTEXT_H
#define HTTP_LOOP_CONTEXT_H

#include <atomic>

#include "http/map_cache.h"
#include "http/profile.h"
#include "http/resolve.h"

struct loop_context {
    loop_context() = default;
    // Records point at their context: it never moves.
    loop_context(const loop_context&) = delete;
    loop_context& operator=(const loop_context&) = delete;

    // The clients open now, against `client_cap`.
    int clients() const { return users->load(std::memory_order_acquire); }

    // The loop's number among the process's loops, 0 for the first.
    int index = 0;
    // The epoll instance this loop waits on, where its records are
    // registered and re-armed.
    int epollfd = -1;
    // The clients open, counted where every loop of the process counts
    // them, so that the cap holds for all of them together; a context alone
    // counts its own.
    std::atomic<int> own_users{0};
    std::atomic<int>* users = &own_users;
    // The most clients open at once, in all loops that share the count.
    int client_cap = 0;
    // The clients of this loop alone, open now: where loops share a
    // listener, a loop ahead of its share lets the others take the next.
    std::atomic<int> open_here{0};
    // Set by the loop when a stop begins to drain: every answer built for
    // one of its records from then on is its connection's last.
    std::atomic<bool> closing_all{false};
    // The folder served, without a trailing slash; it outlives the loop.
    const char* doc_root = BUILT_IN_DOC_ROOT;

    // Handles of what the loop's requests are served from. The mapping
    // cache takes its own lock and may be shared by several loops; null
    // maps every file for its response alone. Per-loop caches, read by this
    // loop's thread and the workers holding its records, go beside it.
    map_cache* files = nullptr;
    // How the loop's requests are parsed, resolved and answered: set with
    // http_conn::use_profile, which checks that the records hold it.
    const http_profile* profile = &built_in_profile();
};

#endif  // HTTP_LOOP_CONTEXT_H
