// The worker pool: workers that run T::process() on queued tasks, and one
// manager thread that grows the pool under a backlog and asks idle workers to
// end when most of them have nothing to do.
//
// threadpool_add runs on the event-loop thread and may block it while the
// queue is full; threadpool_try_add never waits. process() runs on a worker
// with no pool lock held. The two pool locks are never held together: every
// thread lets go of main_lock before it takes busy_lock.
//
// Errors: the constructor throws when the pool cannot exist (bounds it
// cannot honour, no memory, fewer threads than its minimum); nothing else
// reports one. A thread the manager cannot start is tried again next cycle.
#ifndef POOL_THREADPOOL_H
#define POOL_THREADPOOL_H

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <stdexcept>

#include "pool/pool_state.h"
#include "pool/sync.h"
#include "trace/trace.h"

template <typename T>
class PthreadPool {
  public:
    PthreadPool(int min, int max, int bound,
                std::chrono::milliseconds manager_period = std::chrono::seconds(MANAGER_PERIOD));
    // Stops the pool first; the server never destroys its pool.
    ~PthreadPool();
    PthreadPool(const PthreadPool&) = delete;
    PthreadPool& operator=(const PthreadPool&) = delete;

    bool threadpool_add(T* task);
    // threadpool_add, but false at once, the task not queued, while the
    // queue is full: a loop that must not wait answers the task itself.
    bool threadpool_try_add(T* task);
    // Ends the manager and every worker and joins them all. Queued tasks stay
    // unprocessed; a blocked threadpool_add gives up. Not for concurrent use
    // with itself or the destructor.
    void stop();

    // One manager cycle without the sleep: sample, maybe grow, maybe shrink.
    void manage_once();
    // Leaves `n` exit requests pending, as a shrink cycle does, but wakes
    // nobody: the state a cycle leaves when its wake-ups found no waiter.
    void post_exit_requests(int n);
    pool_snapshot Snapshot();
    static int is_thread_alive(pthread_t id);

  private:
    static void* work(void* arg);
    static void* a_work(void* arg);
    void thread_work();
    void adjust_thread();
    bool is_stopping_();
    bool look_for_task_();
    bool manager_sleep_();
    bool slot_is_free_(int slot);
    void mark_own_slot_ended_();
    void end_worker_();
    void free_state_();
    // main_lock held, the queue not full.
    void queue_(T* task);

    std::list<T*> task_list;
    pool_state* state;
};

template <typename T>
PthreadPool<T>::PthreadPool(int min, int max, int bound, std::chrono::milliseconds manager_period)
    : state(nullptr) {
    // A pool without a worker would never take a task below the growth
    // trigger, and more workers than slots would write past the slot array.
    if (min < 1 || max < min || bound < 1) {
        throw std::invalid_argument("thread pool bounds out of range");
    }
    try {
        state = new pool_state;
    } catch (...) {
        TRACE_LINE(TXT_POOL_STATE_ALLOC_FAILED);
        throw;
    }
    state->min_threads = min;
    state->max_threads = max;
    state->queue_limit = bound;
    state->manager_period = manager_period;
    try {
        state->worker_ids = new pthread_t[max]();
        state->worker_ended = new bool[max]();
    } catch (...) {
        TRACE_LINE(TXT_POOL_SLOTS_ALLOC_FAILED);
        free_state_();
        throw;
    }

    // The slots are written under main_lock because a worker reads them,
    // under that lock, to find its own slot when it ends. Only a thread that
    // was created is counted; its slot stays 0 otherwise.
    state->main_lock.lock();
    int created = 0;
    for (int i = 0; i < min; ++i) {
        pthread_t id = 0;
        if (pool_thread_starter.load()(&id, nullptr, work, this) != 0) break;
        state->worker_ids[i] = id;
        created += 1;
        TRACE_VALUE(TXT_WORKER_CREATED, static_cast<unsigned long>(id));
    }
    state->live_threads = created;
    state->main_lock.unlock();
    const bool manager_created =
        created == min &&
        pool_thread_starter.load()(&state->manager_id, nullptr, a_work, this) == 0;
    if (!manager_created) {
        // A pool below its minimum is no pool: the workers that did start
        // are ended and joined, and the caller learns of it as it would of a
        // failed allocation.
        state->manager_id = 0;
        stop();
        free_state_();
        throw std::runtime_error("could not start the pool's minimum of threads");
    }
}

template <typename T>
PthreadPool<T>::~PthreadPool() {
    stop();
    free_state_();
}

template <typename T>
void PthreadPool<T>::free_state_() {
    delete[] state->worker_ids;
    delete[] state->worker_ended;
    delete state;
    state = nullptr;
}

template <typename T>
pool_snapshot PthreadPool<T>::Snapshot() {
    pool_snapshot s;
    state->main_lock.lock();
    s.min_threads = state->min_threads;
    s.max_threads = state->max_threads;
    s.queue_limit = state->queue_limit;
    s.live_threads = state->live_threads;
    s.waiting_threads = state->waiting_threads;
    s.exit_requests = state->exit_requests;
    s.queued = state->queued;
    s.added = state->added;
    s.manager_id = state->manager_id;
    s.worker_ids.assign(state->worker_ids, state->worker_ids + state->max_threads);
    s.worker_ended.assign(state->worker_ended, state->worker_ended + state->max_threads);
    state->main_lock.unlock();
    state->busy_lock.lock();
    s.busy_threads = state->busy_threads;
    state->busy_lock.unlock();
    return s;
}

template <typename T>
void PthreadPool<T>::post_exit_requests(int n) {
    state->main_lock.lock();
    state->exit_requests = n;
    state->main_lock.unlock();
}

template <typename T>
bool PthreadPool<T>::threadpool_add(T* task) {
    state->main_lock.lock();
    while (state->queued == state->queue_limit && state->stopping == 0) {
        state->space_ready.wait(state->main_lock);
    }
    if (state->stopping != 0) {
        // Another adder may still wait for space that will never come.
        state->space_ready.signal();
        state->main_lock.unlock();
        return false;
    }
    queue_(task);
    state->main_lock.unlock();
    return true;
}

template <typename T>
bool PthreadPool<T>::threadpool_try_add(T* task) {
    state->main_lock.lock();
    if (state->queued >= state->queue_limit || state->stopping != 0) {
        state->main_lock.unlock();
        return false;
    }
    queue_(task);
    state->main_lock.unlock();
    return true;
}

template <typename T>
void PthreadPool<T>::queue_(T* task) {
    TRACE_LINE(TXT_TASK_ADDED);
    task_list.push_back(task);
    state->added += 1;
    state->queued += 1;
    state->queued_hint.store(state->queued, std::memory_order_relaxed);
    // A worker counted as looking takes main_lock and tests the queue
    // before it may sleep, so as many lookers as queued tasks take them all
    // without a wake-up. A looker's count is lowered before it takes the
    // lock that this hold excludes, so one that has stopped looking is not
    // counted here.
    if (state->spinners.load(std::memory_order_relaxed) < state->queued) {
        state->task_ready.signal();
    }
}

template <typename T>
void PthreadPool<T>::stop() {
    if (state->stopped) return;
    state->main_lock.lock();
    state->stopping = 1;
    state->main_lock.unlock();
    {
        std::lock_guard<std::mutex> guard(state->manager_sleep_lock);
        state->manager_woken = true;
    }
    state->manager_wake.notify_one();
    // Joined first, so that no worker is started behind the joins below.
    if (state->manager_id != 0) pthread_join(state->manager_id, nullptr);

    // One wake-up each: every worker that ends on the flag passes its
    // wake-up on, so one signal reaches all the idle ones.
    state->task_ready.signal();
    state->space_ready.signal();

    // Every non-zero slot names a thread nobody has joined yet: the manager
    // overwrites a slot right after joining its thread.
    state->main_lock.lock();
    const int slots = state->max_threads;
    state->main_lock.unlock();
    for (int i = 0; i < slots; ++i) {
        state->main_lock.lock();
        const pthread_t id = state->worker_ids[i];
        state->main_lock.unlock();
        if (id != 0) pthread_join(id, nullptr);
    }
    state->main_lock.lock();
    for (int i = 0; i < slots; ++i) {
        state->worker_ids[i] = 0;
        state->worker_ended[i] = false;
    }
    state->main_lock.unlock();
    state->stopped = true;
}

template <typename T>
void* PthreadPool<T>::work(void* arg) {
    static_cast<PthreadPool<T>*>(arg)->thread_work();
    return nullptr;
}

template <typename T>
void* PthreadPool<T>::a_work(void* arg) {
    static_cast<PthreadPool<T>*>(arg)->adjust_thread();
    return nullptr;
}

template <typename T>
void PthreadPool<T>::thread_work() {
    TRACE_LINE(TXT_WORKER_STARTED);
    bool locked = false;
    for (;;) {
        if (!locked) state->main_lock.lock();
        locked = false;
        while (state->queued == 0 && state->stopping == 0) {
            TRACE_VALUE(TXT_WORKER_WAITING, static_cast<unsigned long>(pthread_self()));
            state->waiting_threads += 1;
            state->task_ready.wait(state->main_lock);
            state->waiting_threads -= 1;
            TRACE_LINE(TXT_WORKER_WOKEN);
            if (state->exit_requests > 0) {
                state->exit_requests -= 1;
                if (state->live_threads > state->min_threads) {
                    state->live_threads -= 1;
                    end_worker_();
                    return;
                }
            }
        }
        TRACE_LINE(TXT_WORKER_HAS_TASK);
        if (state->stopping != 0) {
            end_worker_();
            return;
        }
        T* task = task_list.front();
        task_list.pop_front();
        state->queued -= 1;
        state->queued_hint.store(state->queued, std::memory_order_relaxed);
        state->space_ready.signal();
        state->main_lock.unlock();

        TRACE_LINE(TXT_WORKER_TAKES_TASK);
        state->busy_lock.lock();
        state->busy_threads += 1;
        state->busy_lock.unlock();
        task->process();
        TRACE_LINE(TXT_WORKER_DID_WORK);
        TRACE_LINE(TXT_WORKER_TASK_DONE);
        state->busy_lock.lock();
        state->busy_threads -= 1;
        state->busy_lock.unlock();
        locked = look_for_task_();
    }
}

// Looks for a task without sleeping: until it holds main_lock with a task
// queued (or the pool stopping), or the moment is over, or at once when
// enough workers look already. True when it returns holding main_lock;
// the loop above then decides under that lock, as it would without this.
template <typename T>
bool PthreadPool<T>::look_for_task_() {
    if (state->queued_hint.load(std::memory_order_relaxed) > 0) return false;
    if (state->spinners.fetch_add(1, std::memory_order_relaxed) >= MAX_SPINNERS) {
        state->spinners.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + TASK_SPIN;
    for (int round = 1;; ++round) {
        if (state->queued_hint.load(std::memory_order_relaxed) > 0) {
            // Lowered first: an adder holding the lock must not count a
            // looker that is about to take it.
            state->spinners.fetch_sub(1, std::memory_order_relaxed);
            if (state->main_lock.try_lock()) {
                if (state->queued > 0 || state->stopping != 0) return true;
                // Another looker was first: look on rather than sleep.
                state->main_lock.unlock();
            }
            if (std::chrono::steady_clock::now() >= until) return false;
            state->spinners.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (round % 32 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    state->spinners.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

// Called with main_lock held; releases it. The calling worker returns from
// its start routine right after, which ends its thread.
template <typename T>
void PthreadPool<T>::end_worker_() {
    mark_own_slot_ended_();
    // The wake-up that brought this worker here may have been meant for a
    // queued task (or, when stopping, for the next idle worker): hand it on
    // rather than leave the task behind sleeping workers.
    if (state->queued > 0 || state->stopping != 0) state->task_ready.signal();
    state->main_lock.unlock();
}

// main_lock held.
template <typename T>
void PthreadPool<T>::mark_own_slot_ended_() {
    const pthread_t self = pthread_self();
    for (int i = 0; i < state->max_threads; ++i) {
        if (state->worker_ids[i] != 0 && !state->worker_ended[i] &&
            pthread_equal(state->worker_ids[i], self)) {
            state->worker_ended[i] = true;
            return;
        }
    }
}

// The manager's half of the class: its cycle of growing and shrinking.
#include "pool/pool_manager.h"

#endif  // POOL_THREADPOOL_H
