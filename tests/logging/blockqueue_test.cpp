// The deque's waiting, closing and capacity rules, driven by real threads.
// "Still waiting" is observed as "not returned within a short bounded wait";
// every wait for progress has a deadline.
#include "logging/blockqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace {

using namespace std::chrono_literals;
using support::wait_until;

// Long enough for a thread that should block to have returned had it not.
constexpr auto STILL_BLOCKED = 100ms;

// A consumer thread whose single pop can be watched from the test.
class Popper {
  public:
    // The thread starts inside the initializer list and may run before the constructor returns. It
    // keeps a reference to the caller's queue, so the queue has to be declared before the Popper
    // and outlive it.
    explicit Popper(BlockDeque<std::string>& q)
        : queue_(q), thread_([this, &q] {
              // Set before the pop, so started() shows that the thread is running, not that it is
              // already waiting. The tests therefore follow it with a bounded wait on done().
              started_ = true;
              result_ = q.pop(item_);
              // Stored last: a test that sees done() true may then read result_ and the plain
              // string item_ without a race.
              done_ = true;
          }) {}
    // A failed check may leave the thread waiting; closing releases it.
    ~Popper() {
        // If Close comes before the thread reaches its pop, the pop finds a closed, empty queue
        // and returns false, so the join still ends.
        if (!done_) queue_.Close();
        thread_.join();
    }
    bool started() const { return started_; }
    bool done() const { return done_; }
    bool result() const { return result_; }
    // Not synchronised by itself; read it only after done() has returned true.
    const std::string& item() const { return item_; }

  private:
    std::atomic<bool> started_{false};
    std::atomic<bool> done_{false};
    std::atomic<bool> result_{false};
    std::string item_;
    BlockDeque<std::string>& queue_;
    // Declared last so that the flags, item_ and queue_ are initialised before the thread can
    // touch them.
    std::thread thread_;
};

// A producer thread whose single push can be watched from the test.
class Pusher {
  public:
    // The item is captured by value because the parameter may be gone by the time the thread runs.
    Pusher(BlockDeque<int>& q, int item)
        : queue_(q), thread_([this, &q, item] {
              q.push_back(item);
              done_ = true;
          }) {}
    ~Pusher() {
        // Close empties the queue as well as waking the push, which then stores its item and
        // returns, so the join can finish.
        if (!done_) queue_.Close();
        thread_.join();
    }
    bool done() const { return done_; }

  private:
    std::atomic<bool> done_{false};
    BlockDeque<int>& queue_;
    // Last for the same reason as in Popper: done_ must exist before the thread stores to it.
    std::thread thread_;
};

TEST(BlockDequeTest, PopWaitsUntilPush) {
    BlockDeque<std::string> q(4);
    Popper popper(q);
    ASSERT_TRUE(wait_until([&] { return popper.started(); }));
    EXPECT_FALSE(wait_until([&] { return popper.done(); }, STILL_BLOCKED));
    q.push_back("line");
    ASSERT_TRUE(wait_until([&] { return popper.done(); }));
    EXPECT_TRUE(popper.result());
    EXPECT_EQ(popper.item(), "line");
    EXPECT_TRUE(q.empty());
}

TEST(BlockDequeTest, FlushWithoutItemsKeepsAWaiterWaiting) {
    BlockDeque<std::string> q(4);
    Popper popper(q);
    ASSERT_TRUE(wait_until([&] { return popper.started(); }));
    // Being woken is not enough for pop to return: a waiter has to find an item or a closed queue.
    for (int i = 0; i < 5; ++i) q.flush();
    EXPECT_FALSE(wait_until([&] { return popper.done(); }, STILL_BLOCKED));
    q.push_back("after flush");
    ASSERT_TRUE(wait_until([&] { return popper.done(); }));
    EXPECT_TRUE(popper.result());
    EXPECT_EQ(popper.item(), "after flush");
}

TEST(BlockDequeTest, FlushWithNoConsumerChangesNothing) {
    BlockDeque<std::string> q(2);
    q.flush();
    EXPECT_TRUE(q.empty());
    q.push_back("a");
    q.flush();
    EXPECT_FALSE(q.empty());
    EXPECT_FALSE(q.full());
    std::string item;
    ASSERT_TRUE(q.pop(item));
    EXPECT_EQ(item, "a");
    EXPECT_TRUE(q.empty());
}

TEST(BlockDequeTest, CloseReleasesAWaitingPopWithFalse) {
    BlockDeque<std::string> q(4);
    Popper popper(q);
    ASSERT_TRUE(wait_until([&] { return popper.started(); }));
    EXPECT_FALSE(wait_until([&] { return popper.done(); }, STILL_BLOCKED));
    q.Close();
    ASSERT_TRUE(wait_until([&] { return popper.done(); }));
    EXPECT_FALSE(popper.result());
}

TEST(BlockDequeTest, PopOnClosedEmptyReturnsFalseAtOnce) {
    BlockDeque<std::string> q(4);
    q.Close();
    // The queue is closed before the thread exists, so there is no waiting phase to observe first.
    Popper popper(q);
    ASSERT_TRUE(wait_until([&] { return popper.done(); }));
    EXPECT_FALSE(popper.result());
}

TEST(BlockDequeTest, CloseDiscardsQueuedItems) {
    BlockDeque<std::string> q(4);
    q.push_back("a");
    q.push_back("b");
    q.push_back("c");
    q.Close();
    EXPECT_TRUE(q.empty());
    // The preset value shows that a failed pop leaves its argument as it was.
    std::string item = "untouched";
    EXPECT_FALSE(q.pop(item));
    EXPECT_EQ(item, "untouched");
}

TEST(BlockDequeTest, PushAfterCloseIsStillHandedOut) {
    BlockDeque<std::string> q(4);
    q.Close();
    q.push_back("late");
    EXPECT_FALSE(q.empty());
    std::string item;
    EXPECT_TRUE(q.pop(item));
    EXPECT_EQ(item, "late");
    // With the late item gone the queue is closed and empty again, so this pop returns false
    // instead of waiting.
    EXPECT_FALSE(q.pop(item));
}

TEST(BlockDequeTest, FullAtCapacityAndOldestFirst) {
    BlockDeque<int> q(3);
    EXPECT_TRUE(q.empty());
    EXPECT_FALSE(q.full());
    q.push_back(1);
    q.push_back(2);
    EXPECT_FALSE(q.full());
    q.push_back(3);
    EXPECT_TRUE(q.full());
    EXPECT_FALSE(q.empty());
    int item = 0;
    ASSERT_TRUE(q.pop(item));
    EXPECT_EQ(item, 1);
    EXPECT_FALSE(q.full());
    ASSERT_TRUE(q.pop(item));
    EXPECT_EQ(item, 2);
    ASSERT_TRUE(q.pop(item));
    EXPECT_EQ(item, 3);
    EXPECT_TRUE(q.empty());
}

TEST(BlockDequeTest, PopAllTakesEveryItemOldestFirstWithoutWaiting) {
    BlockDeque<std::string> q(4);
    std::deque<std::string> out;
    // Empty: nothing taken, and no wait.
    EXPECT_FALSE(q.pop_all(out));
    EXPECT_TRUE(out.empty());

    for (const char* s : {"a", "b", "c", "d"}) q.push_back(std::string(s));
    ASSERT_TRUE(q.full());
    ASSERT_TRUE(q.pop_all(out));
    EXPECT_EQ(out, (std::deque<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(q.empty());
    EXPECT_FALSE(q.full());

    // Behind what the caller holds already, and the queue takes new items.
    q.push_back(std::string("e"));
    // out is deliberately not cleared: pop_all appends, so "e" and "f" must land after the four
    // items already there.
    q.push_back(std::string("f"));
    ASSERT_TRUE(q.pop_all(out));
    EXPECT_EQ(out, (std::deque<std::string>{"a", "b", "c", "d", "e", "f"}));
    q.push_back(std::string("g"));
    std::string item;
    ASSERT_TRUE(q.pop(item));
    EXPECT_EQ(item, "g");
}

TEST(BlockDequeTest, PopAllMakesRoomForAWaitingPush) {
    BlockDeque<int> q(1);
    q.push_back(1);
    Pusher pusher(q, 2);
    EXPECT_FALSE(wait_until([&] { return pusher.done(); }, STILL_BLOCKED));
    std::deque<int> out;
    ASSERT_TRUE(q.pop_all(out));
    // pop_all does not wait, so the second call must come after the push has finished or it could
    // find nothing.
    EXPECT_TRUE(wait_until([&] { return pusher.done(); }));
    ASSERT_TRUE(q.pop_all(out));
    EXPECT_EQ(out, (std::deque<int>{1, 2}));
}

TEST(BlockDequeTest, PushWaitsWhileFullUntilAPop) {
    BlockDeque<int> q(1);
    q.push_back(1);
    Pusher pusher(q, 2);
    EXPECT_FALSE(wait_until([&] { return pusher.done(); }, STILL_BLOCKED));
    int item = 0;
    ASSERT_TRUE(q.pop(item));
    EXPECT_EQ(item, 1);
    EXPECT_TRUE(wait_until([&] { return pusher.done(); }));
    ASSERT_TRUE(q.pop(item));
    EXPECT_EQ(item, 2);
}

TEST(BlockDequeTest, CloseReleasesAWaitingPushWhichThenStores) {
    BlockDeque<int> q(1);
    q.push_back(1);
    Pusher pusher(q, 2);
    EXPECT_FALSE(wait_until([&] { return pusher.done(); }, STILL_BLOCKED));
    q.Close();
    EXPECT_TRUE(wait_until([&] { return pusher.done(); }));
    int item = 0;
    ASSERT_TRUE(q.pop(item));
    // Close threw away the 1, which made room for the blocked push; the 2 was stored after the
    // close and is still handed out.
    EXPECT_EQ(item, 2);
    EXPECT_FALSE(q.pop(item));
}

TEST(BlockDequeTest, ManyProducersOneConsumerKeepEachProducersOrder) {
    constexpr int PRODUCERS = 4;
    constexpr int EACH = 2000;
    // Eight slots for 8000 items, so producers keep running into a full queue and waiting.
    BlockDeque<int> q(8);
    std::vector<int> next(PRODUCERS, 0);
    int received = 0;
    bool in_order = true;
    std::thread consumer([&] {
        int item = 0;
        // The count is tested before the pop; otherwise the consumer would wait forever on an
        // empty, open queue after the last item.
        while (received < PRODUCERS * EACH && q.pop(item)) {
            const int producer = item / EACH;
            if (item % EACH != next[producer]) in_order = false;
            // Holds the index expected next from this producer. It follows the received item, so a
            // gap clears in_order once and checking resumes from there.
            next[producer] = item % EACH + 1;
            ++received;
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&q, p] {
            // Producer and index share one int: producer 2's item 5 is 4005, and 4005 / 2000 gives
            // 2, 4005 % 2000 gives 5.
            for (int i = 0; i < EACH; ++i) q.push_back(p * EACH + i);
        });
    }
    for (std::thread& t : producers) t.join();
    // received, next and in_order are plain variables written by the consumer, so they may be read
    // only after this join.
    consumer.join();
    EXPECT_EQ(received, PRODUCERS * EACH);
    EXPECT_TRUE(in_order);
    for (int p = 0; p < PRODUCERS; ++p) EXPECT_EQ(next[p], EACH) << "producer " << p;
    EXPECT_TRUE(q.empty());
}

TEST(BlockDequeDeathTest, ZeroCapacityStopsTheProcess) {
    // This style runs the death test in a freshly executed copy of the test binary, not just a
    // fork, which suits a program that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is the text of a failed assert, so the test needs a build in which assert is
    // active.
    EXPECT_DEATH(BlockDeque<std::string> q(0),
                 "logging/blockqueue\\.h:[0-9]+: BlockDeque<T>::BlockDeque\\(size_t\\).*"
                 "Assertion `MaxCapacity > 0' failed");
}

}  // namespace
