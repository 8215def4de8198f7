// The two thin wrappers over POSIX threads that the pool synchronises with:
// a mutex (Locker) and a condition variable (Cond).
//
// Any thread may use them. A call that fails on an object that was set up
// here (a lock, an unlock, a wait or a signal) can only mean a broken
// program, so it stops the process; a failed set-up throws, and the pool's
// constructor passes that on to its caller.
#ifndef POOL_SYNC_H
#define POOL_SYNC_H

#include <pthread.h>

#include <system_error>

#include "check/invariant.h"

class Locker {
  public:
    // Adaptive: a thread that finds the lock taken spins a little before it
    // sleeps. The loop and the workers hold it only for a few list steps,
    // so a wait seldom outlasts the spin, and the holder then has no
    // sleeper to wake.
    Locker() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        const int err = pthread_mutex_init(&handle_, &attr);
        pthread_mutexattr_destroy(&attr);
        if (err != 0) throw std::system_error(err, std::generic_category(), "mutex");
    }
    ~Locker() { pthread_mutex_destroy(&handle_); }
    Locker(const Locker&) = delete;
    Locker& operator=(const Locker&) = delete;

    void lock() { INVARIANT(pthread_mutex_lock(&handle_) == 0); }
    // True when the lock was taken; false when another thread holds it.
    bool try_lock() { return pthread_mutex_trylock(&handle_) == 0; }
    void unlock() { INVARIANT(pthread_mutex_unlock(&handle_) == 0); }

    pthread_mutex_t* native() { return &handle_; }

  private:
    pthread_mutex_t handle_;
};

class Cond {
  public:
    Cond() {
        const int err = pthread_cond_init(&handle_, nullptr);
        if (err != 0) throw std::system_error(err, std::generic_category(), "condition");
    }
    ~Cond() { pthread_cond_destroy(&handle_); }
    Cond(const Cond&) = delete;
    Cond& operator=(const Cond&) = delete;

    // `lock` held; may wake without a signal, so callers wait in a loop.
    void wait(Locker& lock) { INVARIANT(pthread_cond_wait(&handle_, lock.native()) == 0); }
    void signal() { INVARIANT(pthread_cond_signal(&handle_) == 0); }

  private:
    pthread_cond_t handle_;
};

#endif  // POOL_SYNC_H
