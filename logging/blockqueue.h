// A bounded, blocking double-ended queue: the hand-off from the threads that
// log to the one writer thread. Producers wait while it is full, consumers
// while it is empty; Close releases both for good.
//
// Closing discards what is queued but does not stop the queue from storing:
// an item pushed afterwards is kept and handed out, because pop looks at the
// closed flag only when there is nothing to hand out.
#ifndef LOGGING_BLOCKQUEUE_H
#define LOGGING_BLOCKQUEUE_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "check/invariant.h"

template <class T>
class BlockDeque {
  public:
    explicit BlockDeque(size_t MaxCapacity);
    ~BlockDeque();
    BlockDeque(const BlockDeque&) = delete;
    BlockDeque& operator=(const BlockDeque&) = delete;

    bool empty();
    bool full();
    void push_back(const T& item);
    // The same, taking the caller's item instead of a copy of it: nothing
    // is allocated while the mutex is held.
    void push_back(T&& item);
    bool pop(T& item);
    // Without waiting: moves every item there is to the back of `out`,
    // oldest first, under one hold of the mutex; false when there was none.
    // The writer empties the queue in batches this way, so that it meets
    // the producers on the mutex once a batch instead of twice a line.
    bool pop_all(std::deque<T>& out);
    void flush();
    void Close();

  private:
    std::deque<T> items_;
    size_t maxItems_;
    std::mutex queueMutex_;
    bool closed_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
};

template <class T>
BlockDeque<T>::BlockDeque(size_t MaxCapacity) : maxItems_(MaxCapacity) {
    INVARIANT(MaxCapacity > 0);
    closed_ = false;
}

template <class T>
BlockDeque<T>::~BlockDeque() {
    Close();
}

template <class T>
bool BlockDeque<T>::empty() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return items_.empty();
}

template <class T>
bool BlockDeque<T>::full() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return items_.size() >= maxItems_;
}

template <class T>
void BlockDeque<T>::push_back(const T& item) {
    std::unique_lock<std::mutex> lock(queueMutex_);
    while (items_.size() >= maxItems_) {
        notFull_.wait(lock);
    }
    items_.push_back(item);
    notEmpty_.notify_one();
}

template <class T>
void BlockDeque<T>::push_back(T&& item) {
    std::unique_lock<std::mutex> lock(queueMutex_);
    while (items_.size() >= maxItems_) {
        notFull_.wait(lock);
    }
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
}

template <class T>
bool BlockDeque<T>::pop(T& item) {
    std::unique_lock<std::mutex> lock(queueMutex_);
    while (items_.empty()) {
        if (closed_) {
            return false;
        }
        notEmpty_.wait(lock);
        if (closed_) {
            return false;
        }
    }
    // Moved out, not copied: the consumer holds the mutex as briefly as the
    // producers do.
    item = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return true;
}

template <class T>
bool BlockDeque<T>::pop_all(std::deque<T>& out) {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (items_.empty()) return false;
        if (out.empty()) {
            // The emptied deque keeps its storage for the producers' next
            // pushes.
            out.swap(items_);
        } else {
            for (T& item : items_) out.push_back(std::move(item));
            items_.clear();
        }
    }
    notFull_.notify_all();
    return true;
}

template <class T>
void BlockDeque<T>::flush() {
    // A wake-up that finds no waiter is lost harmlessly: the consumer tests
    // the items before it waits again.
    notEmpty_.notify_one();
}

template <class T>
void BlockDeque<T>::Close() {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        items_.clear();
        closed_ = true;
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
}

#endif  // LOGGING_BLOCKQUEUE_H
