// The pool's manager thread: every cycle it samples the pool's counters,
// starts workers under a backlog and asks idle workers to end when most of
// them have nothing to do, within the pool's bounds.
//
// Only the manager thread runs adjust_thread; tests run manage_once on
// their own thread. It takes main_lock and busy_lock one after the other,
// never both, and sleeps on a lock of its own.
#ifndef POOL_POOL_MANAGER_H
#define POOL_POOL_MANAGER_H

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "pool/threadpool.h"

template <typename T>
void PthreadPool<T>::adjust_thread() {
    while (!is_stopping_()) {
        if (!manager_sleep_()) return;
        manage_once();
    }
}

template <typename T>
void PthreadPool<T>::manage_once() {
    state->main_lock.lock();
    const int queued = state->queued;
    const int live = state->live_threads;
    state->main_lock.unlock();
    state->busy_lock.lock();
    const int busy = state->busy_threads;
    state->busy_lock.unlock();

    if (queued >= GROW_TRIGGER && live < state->max_threads) {
        state->main_lock.lock();
        int started = 0;
        // The live count is re-read at every slot, not the sample: workers may
        // have ended since.
        for (int i = 0; i < state->max_threads && started < GROW_STEP &&
                        state->live_threads < state->max_threads;
             ++i) {
            if (!slot_is_free_(i)) continue;
            pthread_t id = 0;
            // Out of threads for now: the next cycle tries again.
            if (pool_thread_starter.load()(&id, nullptr, work, this) != 0) break;
            state->worker_ids[i] = id;
            started += 1;
            state->live_threads += 1;
        }
        state->main_lock.unlock();
    }

    // Decided on the sample taken before growing, so one cycle may do both.
    if (2 * busy < live && live > state->min_threads) {
        state->main_lock.lock();
        state->exit_requests = SHRINK_STEP;
        state->main_lock.unlock();
        for (int i = 0; i < SHRINK_STEP; ++i) state->task_ready.signal();
    }
}

// main_lock held. A slot that held a thread is free once that thread has
// ended; it is joined here so that its id is never probed afterwards and the
// slot can take a new id.
template <typename T>
bool PthreadPool<T>::slot_is_free_(int slot) {
    pthread_t& id = state->worker_ids[slot];
    if (id == 0) return true;
    if (state->worker_ended[slot]) {
        pthread_join(id, nullptr);
        id = 0;
        state->worker_ended[slot] = false;
        return true;
    }
    return is_thread_alive(id) == 0;
}

template <typename T>
int PthreadPool<T>::is_thread_alive(pthread_t id) {
    return pthread_kill(id, 0) == ESRCH ? 0 : 1;
}

template <typename T>
bool PthreadPool<T>::is_stopping_() {
    state->main_lock.lock();
    const bool stopping = state->stopping != 0;
    state->main_lock.unlock();
    return stopping;
}

// False when the sleep was cut short by a stop.
template <typename T>
bool PthreadPool<T>::manager_sleep_() {
    std::unique_lock<std::mutex> guard(state->manager_sleep_lock);
    return !state->manager_wake.wait_for(guard, state->manager_period,
                                         [this] { return state->manager_woken; });
}

#endif  // POOL_POOL_MANAGER_H
