// The pool's shared state: the record every pool thread works on, its
// snapshot for tests, the constants of the manager's policy, and how the
// pool starts a thread.
//
// Which lock guards each member is said beside it; no member is read or
// written without that lock except where its comment says otherwise.
#ifndef POOL_POOL_STATE_H
#define POOL_POOL_STATE_H

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "pool/sync.h"

// How the pool starts a thread. Tests swap in a starter that fails on
// purpose; the server never changes it.
using thread_starter = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
inline std::atomic<thread_starter> pool_thread_starter{pthread_create};

inline constexpr int MANAGER_PERIOD = 10;  // seconds between two manager cycles
inline constexpr int GROW_TRIGGER = 10;    // queued tasks that make a cycle start workers
inline constexpr int GROW_STEP = 10;       // most workers one cycle starts
inline constexpr int SHRINK_STEP = 10;     // exit requests, and wake-ups, of one shrink cycle
// How long a worker that has just finished a task keeps looking for the next
// one before it goes to sleep, and how many workers may look at once. Under
// load the next hand-off then finds a worker awake and costs no futex wake;
// an idle pool still sleeps. As many may look as the server starts workers:
// a pool grown under a backlog does not spin more CPUs than that.
inline constexpr std::chrono::microseconds TASK_SPIN{200};
inline constexpr int MAX_SPINNERS = 3;

struct pool_state {
    Locker main_lock;
    Locker busy_lock;
    Cond space_ready;
    Cond task_ready;
    pthread_t* worker_ids = nullptr;
    pthread_t manager_id = 0;
    int min_threads = 0;
    int max_threads = 0;
    int live_threads = 0;
    int busy_threads = 0;
    int exit_requests = 0;
    int queued = 0;
    // Tasks queued since the pool began.
    long added = 0;
    int queue_limit = 0;
    int stopping = 0;

    // A worker that ends marks its slot here, under main_lock. Probing the id
    // of an ended but unjoined thread finds it still there on current glibc,
    // so the flag is what frees a slot; the manager joins the thread before
    // it writes a new id over the old one.
    bool* worker_ended = nullptr;
    // Workers inside the wait on task_ready (main_lock): lets a caller tell
    // that a signal will find someone to wake.
    int waiting_threads = 0;
    // `queued` as last written under main_lock, for workers that look for a
    // task without taking the lock; and how many of them look right now.
    std::atomic<int> queued_hint{0};
    std::atomic<int> spinners{0};
    // Fixed after construction; only tests shorten it.
    std::chrono::milliseconds manager_period{std::chrono::seconds(MANAGER_PERIOD)};
    // The manager sleeps on its own lock, so that a stop cuts the sleep short
    // without the manager ever holding main_lock while it sleeps.
    std::mutex manager_sleep_lock;
    std::condition_variable manager_wake;
    bool manager_woken = false;  // manager_sleep_lock
    bool stopped = false;        // only the thread that stops or destroys the pool
};

// The pool's counters and slots at one moment, for tests and the start-up
// line: everything that main_lock guards is read in one hold of it, and
// busy_threads in one hold of busy_lock right after.
struct pool_snapshot {
    int min_threads = 0;
    int max_threads = 0;
    int queue_limit = 0;
    int live_threads = 0;
    int busy_threads = 0;
    int waiting_threads = 0;
    int exit_requests = 0;
    int queued = 0;
    long added = 0;
    pthread_t manager_id = 0;
    std::vector<pthread_t> worker_ids;
    std::vector<bool> worker_ended;
};

#endif  // POOL_POOL_STATE_H
