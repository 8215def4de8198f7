// The worker pool with real threads. The manager's own thread sleeps for an
// hour in most tests; the test thread runs its cycles with manage_once(), so
// every cycle samples a state the test has set up and waited for.
#include "pool/threadpool.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace {

using namespace std::chrono_literals;
using support::wait_until;

constexpr std::chrono::milliseconds NO_MANAGER_CYCLES = std::chrono::hours(1);

// Holds tasks inside process() until the test lets them through, one permit
// per task, or all of them once opened.
class Gate {
  public:
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return open_ || permits_ > 0; });
        if (!open_) --permits_;
        ++passed_;
    }
    void release(int n) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            permits_ += n;
        }
        cv_.notify_all();
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    int passed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return passed_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int permits_ = 0;
    int passed_ = 0;
    bool open_ = false;
};

// The indices of finished tasks, in the order they finished.
class Journal {
  public:
    void record(int index) {
        std::lock_guard<std::mutex> lock(mutex_);
        order_.push_back(index);
    }
    std::vector<int> order() {
        std::lock_guard<std::mutex> lock(mutex_);
        return order_;
    }
    int done() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(order_.size());
    }

  private:
    std::mutex mutex_;
    std::vector<int> order_;
};

struct Task {
    int index = 0;
    Gate* gate = nullptr;  // null: the task finishes at once
    Journal* journal = nullptr;
    void process() {
        if (gate != nullptr) gate->pass();
        journal->record(index);
    }
};

using Pool = PthreadPool<Task>;

pid_t own_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The kernel's view of a thread: 'S' while it sleeps, as a waiter on a
// condition variable does.
bool thread_sleeping(pid_t tid) {
    const std::string stat = support::read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// A threadpool_add on its own thread, which may block there.
class Adder {
  public:
    Adder(Pool* pool, Task* task)
        : thread_([this, pool, task] {
              tid_ = own_tid();
              result_ = pool->threadpool_add(task) ? 1 : 0;
          }) {}
    ~Adder() {
        if (thread_.joinable()) thread_.join();
    }
    bool returned() const { return result_ != -1; }
    bool result() const { return result_ == 1; }
    bool blocked_or_returned() const { return returned() || (tid_ != 0 && thread_sleeping(tid_)); }

  private:
    std::atomic<pid_t> tid_{0};
    std::atomic<int> result_{-1};
    std::thread thread_;
};

class PthreadPoolTest : public testing::Test {
  protected:
    void TearDown() override { Reset(); }

    void Start(int min, int max, int bound, std::chrono::milliseconds period = NO_MANAGER_CYCLES) {
        pool_ = std::make_unique<Pool>(min, max, bound, period);
    }

    // Ends the pool (letting every held task go first) and forgets its tasks.
    void Reset() {
        if (gate_) gate_->open();
        pool_.reset();
        tasks_.clear();
        gate_ = std::make_unique<Gate>();
        journal_ = std::make_unique<Journal>();
        gated_added_ = 0;
    }

    Task* NewTask(bool gated) {
        const int index = static_cast<int>(tasks_.size());
        tasks_.push_back(Task{index, gated ? gate_.get() : nullptr, journal_.get()});
        if (gated) ++gated_added_;
        return &tasks_.back();
    }
    void Add(bool gated) { ASSERT_TRUE(pool_->threadpool_add(NewTask(gated))); }
    void AddMany(int n, bool gated) {
        for (int i = 0; i < n; ++i) ASSERT_NO_FATAL_FAILURE(Add(gated));
    }

    pool_snapshot snap() { return pool_->Snapshot(); }
    int live() { return snap().live_threads; }
    int queued() { return snap().queued; }
    int waiting() { return snap().waiting_threads; }
    int exit_requests() { return snap().exit_requests; }
    void set_exit_requests(int n) { pool_->post_exit_requests(n); }
    int busy() { return snap().busy_threads; }
    std::vector<pthread_t> slots() { return snap().worker_ids; }
    std::vector<bool> ended() { return snap().worker_ended; }
    // Requests still pending plus workers ended since the pool was full:
    // one hold of the lock, so a worker ending in between cannot skew it.
    int requests_and_ended(int full) {
        const pool_snapshot s = snap();
        return s.exit_requests + full - s.live_threads;
    }
    int ended_count() {
        const std::vector<bool> e = ended();
        return static_cast<int>(std::count(e.begin(), e.end(), true));
    }

    // Every live worker is idle and inside its wait, so a signal wakes one.
    void WaitSettled() {
        ASSERT_TRUE(wait_until([this] {
            return busy() == 0 && queued() == 0 && waiting() == live() &&
                   journal_->done() == static_cast<int>(tasks_.size());
        }));
    }

    // Every live worker held inside a task, `backlog` held tasks queued.
    void HoldAllWithBacklog(int backlog) {
        const int outstanding = gated_added_ - gate_->passed();
        ASSERT_NO_FATAL_FAILURE(AddMany(live() + backlog - outstanding, true));
        ASSERT_TRUE(wait_until([&] { return busy() == live() && queued() == backlog; }));
    }

    // One manager cycle that sees a backlog: it starts workers.
    void GrowCycle() {
        ASSERT_NO_FATAL_FAILURE(HoldAllWithBacklog(GROW_TRIGGER));
        pool_->manage_once();
    }

    void GrowToMax() {
        const int max = snap().max_threads;
        for (int cycle = 0; cycle < max && live() < max; ++cycle) {
            ASSERT_NO_FATAL_FAILURE(GrowCycle());
        }
        ASSERT_EQ(live(), max);
    }

    void ReleaseAll() {
        gate_->release(gated_added_ - gate_->passed());
        ASSERT_NO_FATAL_FAILURE(WaitSettled());
    }

    // Cycles until the idle pool is back at its minimum. A wake-up finds only
    // workers inside their wait, so more than one cycle may be needed.
    void ShrinkToMin() {
        const int min = snap().min_threads;
        ASSERT_TRUE(wait_until(
            [&] {
                pool_->manage_once();
                return live() == min;
            },
            20s));
        ASSERT_NO_FATAL_FAILURE(WaitSettled());
    }

    std::unique_ptr<Gate> gate_ = std::make_unique<Gate>();
    std::unique_ptr<Journal> journal_ = std::make_unique<Journal>();
    std::deque<Task> tasks_;  // stable addresses while the pool holds them
    int gated_added_ = 0;
    std::unique_ptr<Pool> pool_;  // last: ends before the tasks it points at
};

std::vector<std::string> lines_starting(const std::vector<std::string>& lines,
                                        const std::string& prefix) {
    std::vector<std::string> rest;
    for (const std::string& line : lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) rest.push_back(line.substr(prefix.size()));
    }
    return rest;
}

bool all_digits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

TEST_F(PthreadPoolTest, ServerConstructionTracesThreeDistinctWorkers) {
    if (!TRACE_ENABLED) GTEST_SKIP() << "built without the console trace";
    testing::internal::CaptureStdout();
    Start(3, 100, 100, std::chrono::seconds(MANAGER_PERIOD));
    const bool all_waiting = wait_until([this] { return waiting() == 3; });
    const std::vector<pthread_t> ids = slots();
    const pthread_t manager = snap().manager_id;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Pool::is_thread_alive(ids[i]), 1);
    pool_.reset();  // a stop must not wait out the ten-second manager sleep
    const std::vector<std::string> lines =
        support::split_lines(testing::internal::GetCapturedStdout());
    ASSERT_TRUE(all_waiting);

    const std::vector<std::string> created = lines_starting(lines, "创建工作线程 ：");
    ASSERT_EQ(created.size(), 3u);
    std::set<std::string> created_ids;
    for (size_t i = 0; i < created.size(); ++i) {
        SCOPED_TRACE(created[i]);
        ASSERT_TRUE(all_digits(created[i]));
        EXPECT_NE(std::stoul(created[i]), 0ul);
        EXPECT_EQ(created[i], std::to_string(static_cast<unsigned long>(ids[i])));
        created_ids.insert(created[i]);
    }
    EXPECT_EQ(created_ids.size(), 3u);
    EXPECT_EQ(created_ids.count(std::to_string(static_cast<unsigned long>(manager))), 0u);
    for (size_t i = 3; i < ids.size(); ++i) EXPECT_EQ(ids[i], pthread_t{0}) << "slot " << i;

    EXPECT_EQ(std::count(lines.begin(), lines.end(), "工作中"), 3);
    const std::vector<std::string> waiting_ids = lines_starting(lines, "线程等待中：");
    EXPECT_EQ(std::set<std::string>(waiting_ids.begin(), waiting_ids.end()), created_ids);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "添加任务"), 0);
}

TEST_F(PthreadPoolTest, OneTaskTracesEveryStepOfTheWorker) {
    if (!TRACE_ENABLED) GTEST_SKIP() << "built without the console trace";
    Start(1, 1, 1);
    ASSERT_TRUE(wait_until([this] { return waiting() == 1; }));
    const std::string worker = std::to_string(static_cast<unsigned long>(slots()[0]));

    testing::internal::CaptureStdout();
    Add(false);
    const bool idle_again = wait_until([this] { return journal_->done() == 1 && waiting() == 1; });
    const std::vector<std::string> lines =
        support::split_lines(testing::internal::GetCapturedStdout());
    ASSERT_TRUE(idle_again);
    const std::vector<std::string> expected = {
        "添加任务",
        "  333333",
        "有任务啦",
        "线程处理任务",
        "进行工作",
        "线程结束工作",
        "线程等待中：" + worker,
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(PthreadPoolTest, TakesTasksInTheOrderAdded) {
    Start(1, 1, 100);
    ASSERT_NO_FATAL_FAILURE(Add(true));
    ASSERT_TRUE(wait_until([this] { return busy() == 1; }));
    ASSERT_NO_FATAL_FAILURE(AddMany(60, false));
    EXPECT_EQ(queued(), 60);
    gate_->release(1);
    ASSERT_NO_FATAL_FAILURE(WaitSettled());
    std::vector<int> expected(61);
    for (int i = 0; i < 61; ++i) expected[i] = i;
    EXPECT_EQ(journal_->order(), expected);
}

TEST_F(PthreadPoolTest, RunsEveryTaskOnceThroughAFullQueue) {
    Start(3, 3, 10);
    constexpr int TASKS = 500;
    for (int i = 0; i < TASKS; ++i) {
        ASSERT_NO_FATAL_FAILURE(Add(false));
        ASSERT_LE(queued(), 10);
    }
    ASSERT_NO_FATAL_FAILURE(WaitSettled());
    std::vector<int> order = journal_->order();
    std::sort(order.begin(), order.end());
    std::vector<int> expected(TASKS);
    for (int i = 0; i < TASKS; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(busy(), 0);
}

TEST_F(PthreadPoolTest, BusyCountsWorkersInsideProcess) {
    Start(3, 3, 100);
    ASSERT_NO_FATAL_FAILURE(AddMany(3, true));
    ASSERT_TRUE(wait_until([this] { return busy() == 3; }));
    gate_->release(1);
    ASSERT_TRUE(wait_until([this] { return journal_->done() == 1; }));
    ASSERT_TRUE(wait_until([this] { return busy() == 2; }));
    gate_->release(2);
    ASSERT_NO_FATAL_FAILURE(WaitSettled());
    EXPECT_EQ(busy(), 0);
}

TEST_F(PthreadPoolTest, AddWaitsForSpaceWhenTheQueueIsFull) {
    Start(3, 100, 100);
    ASSERT_NO_FATAL_FAILURE(AddMany(3, true));
    ASSERT_TRUE(wait_until([this] { return busy() == 3; }));
    ASSERT_NO_FATAL_FAILURE(AddMany(100, true));
    ASSERT_EQ(queued(), 100);

    Adder adder(pool_.get(), NewTask(false));
    ASSERT_TRUE(wait_until([&] { return adder.blocked_or_returned(); }));
    EXPECT_FALSE(adder.returned());
    EXPECT_EQ(queued(), 100);

    gate_->release(1);  // one worker finishes and takes the oldest queued task
    ASSERT_TRUE(wait_until([&] { return adder.returned(); }));
    EXPECT_TRUE(adder.result());
    EXPECT_EQ(queued(), 100);
    EXPECT_EQ(busy(), 3);

    ASSERT_NO_FATAL_FAILURE(ReleaseAll());
    EXPECT_EQ(journal_->done(), 104);
}

TEST_F(PthreadPoolTest, ExitRequestAtTheMinimumIsUsedUpWithoutEnding) {
    Start(3, 100, 100);
    ASSERT_NO_FATAL_FAILURE(WaitSettled());
    set_exit_requests(1);
    ASSERT_NO_FATAL_FAILURE(Add(false));  // its wake-up meets the request
    ASSERT_NO_FATAL_FAILURE(WaitSettled());
    EXPECT_EQ(exit_requests(), 0);
    EXPECT_EQ(live(), 3);
    EXPECT_EQ(waiting(), 3);
    EXPECT_EQ(ended_count(), 0);
}

// The worker that the add wakes ends on the request; the task must still run
// although the other worker sleeps and no manager cycle comes.
TEST_F(PthreadPoolTest, ExitRequestAboveTheMinimumEndsAWorkerAndTheTaskStillRuns) {
    Start(1, 2, 100);
    ASSERT_NO_FATAL_FAILURE(GrowToMax());
    ASSERT_NO_FATAL_FAILURE(ReleaseAll());
    ASSERT_EQ(waiting(), 2);
    const std::vector<pthread_t> before = slots();

    set_exit_requests(1);
    ASSERT_NO_FATAL_FAILURE(Add(false));
    ASSERT_TRUE(wait_until([this] { return journal_->done() == static_cast<int>(tasks_.size()); }))
        << "the queued task was left behind a sleeping worker";
    ASSERT_NO_FATAL_FAILURE(WaitSettled());
    EXPECT_EQ(live(), 1);
    EXPECT_EQ(exit_requests(), 0);
    EXPECT_EQ(waiting(), 1);
    EXPECT_EQ(ended_count(), 1);
    EXPECT_EQ(slots(), before) << "an ended worker keeps its id in its slot";
}

TEST_F(PthreadPoolTest, QueuedTaskFoundOnTheLockRunsWhileExitRequestsArePending) {
    Start(1, 2, 100);
    ASSERT_NO_FATAL_FAILURE(GrowToMax());
    ASSERT_NO_FATAL_FAILURE(ReleaseAll());
    ASSERT_NO_FATAL_FAILURE(AddMany(2, true));
    ASSERT_TRUE(wait_until([this] { return busy() == 2 && waiting() == 0; }));
    const int done_before = journal_->done();

    set_exit_requests(1);
    ASSERT_NO_FATAL_FAILURE(Add(false));  // nobody waits: its wake-up is lost
    gate_->release(1);
    ASSERT_TRUE(wait_until([&] { return journal_->done() == done_before + 2 && waiting() == 1; }));
    EXPECT_EQ(exit_requests(), 1);
    EXPECT_EQ(live(), 2);
    EXPECT_EQ(ended_count(), 0);
}

TEST_F(PthreadPoolTest, GrowthCycleStartsWorkersInTheLowestSlots) {
    struct Case {
        const char* name;
        int min, max, backlog;
        int live_after;
    };
    const Case cases[] = {
        {"nine queued start nobody", 3, 100, 9, 3},
        {"ten queued start ten in slots 3 to 12", 3, 100, 10, 13},
        {"a long backlog still starts ten", 3, 100, 40, 13},
        {"stops at the maximum from 95", 95, 100, 10, 100},
        {"stops at a small maximum", 3, 8, 25, 8},
        {"nothing at the maximum", 4, 4, 20, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.min, c.max, 100);
        ASSERT_NO_FATAL_FAILURE(HoldAllWithBacklog(c.backlog));
        pool_->manage_once();
        EXPECT_EQ(live(), c.live_after);
        const std::vector<pthread_t> ids = slots();
        std::set<pthread_t> distinct;
        for (int i = 0; i < c.max; ++i) {
            if (i < c.live_after) {
                EXPECT_NE(ids[i], pthread_t{0}) << "slot " << i;
                distinct.insert(ids[i]);
            } else {
                EXPECT_EQ(ids[i], pthread_t{0}) << "slot " << i;
            }
        }
        EXPECT_EQ(static_cast<int>(distinct.size()), c.live_after);
        EXPECT_EQ(exit_requests(), 0) << "a fully busy pool is not shrunk";
        // The new workers really run: they take the backlog.
        ASSERT_TRUE(wait_until([&] {
            return busy() == c.live_after &&
                   queued() == std::max(0, c.backlog - (c.live_after - c.min));
        }));
        Reset();
    }
}

TEST_F(PthreadPoolTest, EndedWorkersSlotIsReusedBeforeAHigherEmptySlot) {
    Start(3, 100, 100);
    ASSERT_NO_FATAL_FAILURE(GrowCycle());
    ASSERT_EQ(live(), 13);
    ASSERT_NO_FATAL_FAILURE(ReleaseAll());
    ASSERT_NO_FATAL_FAILURE(ShrinkToMin());

    std::vector<bool> gone = ended();
    std::vector<pthread_t> ids = slots();
    EXPECT_EQ(ended_count(), 10);
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        if (i < 13) {
            EXPECT_NE(ids[i], pthread_t{0});
        } else {
            EXPECT_EQ(ids[i], pthread_t{0});
            EXPECT_FALSE(gone[i]);
        }
    }

    ASSERT_NO_FATAL_FAILURE(GrowCycle());
    EXPECT_EQ(live(), 13);
    gone = ended();
    ids = slots();
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(gone[i]);
        EXPECT_EQ(ids[i] != 0, i < 13);
    }
    ASSERT_TRUE(wait_until([this] { return busy() == 13 && queued() == 0; }));
}

TEST_F(PthreadPoolTest, SlotsAreReusedAfterEverySlotHasBeenUsed) {
    Start(3, 100, 100);
    ASSERT_NO_FATAL_FAILURE(GrowToMax());
    ASSERT_NO_FATAL_FAILURE(ReleaseAll());
    ASSERT_NO_FATAL_FAILURE(ShrinkToMin());
    const std::vector<bool> gone = ended();
    ASSERT_EQ(ended_count(), 97);
    for (const pthread_t id : slots()) ASSERT_NE(id, pthread_t{0});

    std::vector<int> lowest_ended;
    for (int i = 0; i < 100 && lowest_ended.size() < 10; ++i) {
        if (gone[i]) lowest_ended.push_back(i);
    }

    ASSERT_NO_FATAL_FAILURE(GrowCycle());
    EXPECT_EQ(live(), 13);
    const std::vector<bool> now = ended();
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        const bool reused =
            std::find(lowest_ended.begin(), lowest_ended.end(), i) != lowest_ended.end();
        EXPECT_EQ(now[i], gone[i] && !reused);
    }
    ASSERT_TRUE(wait_until([this] { return busy() == 13 && queued() == 0; }));
    const std::vector<pthread_t> ids = slots();
    for (const int i : lowest_ended) EXPECT_EQ(Pool::is_thread_alive(ids[i]), 1) << "slot " << i;
}

TEST_F(PthreadPoolTest, ShrinkCyclePostsRequestsOnlyWhenMostWorkersAreIdle) {
    struct Case {
        const char* name;
        int min, max, busy;
        bool posts;
        int live_after;  // once every idle worker has had its wake-up
    };
    const Case cases[] = {
        {"fewer than half busy", 3, 13, 6, true, 6},
        {"all idle above the minimum", 3, 13, 0, true, 3},
        {"exactly half busy", 3, 12, 6, false, 12},
        {"more than half busy", 3, 13, 7, false, 13},
        {"all idle at the minimum", 4, 4, 0, false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.min, c.max, 100);
        ASSERT_NO_FATAL_FAILURE(GrowToMax());
        ASSERT_NO_FATAL_FAILURE(ReleaseAll());
        ASSERT_NO_FATAL_FAILURE(AddMany(c.busy, true));
        ASSERT_TRUE(wait_until(
            [&] { return busy() == c.busy && queued() == 0 && waiting() == c.max - c.busy; }));

        pool_->manage_once();
        // Each request a worker uses up ends it here, so requests and ended
        // workers always add up to what the cycle posted.
        EXPECT_EQ(requests_and_ended(c.max), c.posts ? SHRINK_STEP : 0);
        ASSERT_TRUE(wait_until([&] { return live() == c.live_after; }));
        EXPECT_EQ(exit_requests(), c.posts ? SHRINK_STEP - (c.max - c.live_after) : 0);
        EXPECT_EQ(ended_count(), c.max - c.live_after);
        EXPECT_GE(live(), c.min);
        Reset();
    }
}

TEST_F(PthreadPoolTest, ShrinkCycleReplacesPendingRequests) {
    Start(3, 13, 100);
    ASSERT_NO_FATAL_FAILURE(GrowToMax());
    ASSERT_NO_FATAL_FAILURE(ReleaseAll());
    // As left by an earlier cycle whose wake-ups found no waiter.
    set_exit_requests(4);
    pool_->manage_once();
    EXPECT_EQ(requests_and_ended(13), SHRINK_STEP);
    // Replaced: ten wake-ups end ten workers and use every request. Added to
    // the pending ones, four would be left; kept, only four would end.
    ASSERT_TRUE(wait_until([this] { return live() == 3; }));
    EXPECT_EQ(exit_requests(), 0);
}

TEST_F(PthreadPoolTest, ManagerThreadGrowsUnderABacklogAndShrinksWhenIdle) {
    Start(3, 100, 100, 20ms);
    ASSERT_NO_FATAL_FAILURE(AddMany(13, true));
    ASSERT_TRUE(wait_until([this] { return live() == 13 && busy() == 13; }, 10s));
    gate_->open();
    ASSERT_TRUE(wait_until([this] { return live() == 3 && waiting() == 3; }, 10s));
    EXPECT_EQ(journal_->done(), 13);
    EXPECT_EQ(ended_count(), 10);
}

TEST_F(PthreadPoolTest, StopReleasesBlockedAddersAndEndsEveryThread) {
    Start(1, 1, 1);
    ASSERT_NO_FATAL_FAILURE(Add(true));
    ASSERT_TRUE(wait_until([this] { return busy() == 1; }));
    ASSERT_NO_FATAL_FAILURE(Add(false));  // fills the queue
    Adder first(pool_.get(), NewTask(false));
    Adder second(pool_.get(), NewTask(false));
    ASSERT_TRUE(wait_until([&] { return first.blocked_or_returned(); }));
    ASSERT_TRUE(wait_until([&] { return second.blocked_or_returned(); }));
    ASSERT_FALSE(first.returned());
    ASSERT_FALSE(second.returned());

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        pool_->stop();
        stopped = true;
    });
    ASSERT_TRUE(wait_until([&] { return first.returned() && second.returned(); }));
    EXPECT_FALSE(first.result());
    EXPECT_FALSE(second.result());
    gate_->release(1);  // the busy worker comes back and ends on the flag
    const bool ended_in_time = wait_until([&] { return stopped.load(); });
    stopper.join();
    ASSERT_TRUE(ended_in_time);
    EXPECT_EQ(journal_->done(), 1) << "queued work is dropped by a stop";
    EXPECT_FALSE(pool_->threadpool_add(NewTask(false)));
    for (const pthread_t id : slots()) EXPECT_EQ(id, pthread_t{0});
}

// The loop's add: never a wait, whatever the queue holds.
TEST_F(PthreadPoolTest, TryAddRefusesAtOnceWhileTheQueueIsFullAndAfterAStop) {
    Start(1, 1, 2);
    ASSERT_NO_FATAL_FAILURE(Add(true));
    ASSERT_TRUE(wait_until([this] { return busy() == 1; }));
    EXPECT_TRUE(pool_->threadpool_try_add(NewTask(false)));
    EXPECT_TRUE(pool_->threadpool_try_add(NewTask(false)));
    EXPECT_EQ(queued(), 2);
    // On this very thread: a wait here would never end.
    EXPECT_FALSE(pool_->threadpool_try_add(NewTask(false)));
    EXPECT_EQ(queued(), 2);
    EXPECT_EQ(snap().added, 3);

    gate_->release(1);
    ASSERT_TRUE(wait_until([this] { return journal_->done() == 3 && queued() == 0; }));
    EXPECT_EQ(journal_->order(), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(pool_->threadpool_try_add(NewTask(false)));
    ASSERT_TRUE(wait_until([this] { return journal_->done() == 4; }));
    pool_->stop();
    EXPECT_FALSE(pool_->threadpool_try_add(NewTask(false)));
    EXPECT_EQ(snap().added, 4);
}

TEST(PthreadPoolBoundsTest, RejectsBoundsItCannotHonour) {
    struct Case {
        const char* name;
        int min, max, bound;
    };
    const Case cases[] = {
        {"no worker", 0, 3, 10},
        {"negative minimum", -1, 3, 10},
        {"minimum above maximum", 4, 3, 10},
        {"no queue", 3, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(Pool(c.min, c.max, c.bound), std::invalid_argument);
    }
}

// ---- threads that cannot be started ------------------------------------------

// Lets the first `allowed` starts through and refuses the rest, as a process
// out of threads would.
std::atomic<int> starts_allowed{0};
int limited_start(pthread_t* id, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
    if (starts_allowed.fetch_sub(1) <= 0) return EAGAIN;
    return pthread_create(id, attr, fn, arg);
}

class StarterGuard {
  public:
    explicit StarterGuard(int allowed) {
        starts_allowed = allowed;
        pool_thread_starter = limited_start;
    }
    ~StarterGuard() { pool_thread_starter = pthread_create; }
};

int threads_of_this_process() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

TEST(PthreadPoolStartTest, APoolThatCannotStartItsMinimumFailsAndLeavesNoThreadBehind) {
    struct Case {
        const char* name;
        int allowed;  // the three workers come first, then the manager
    };
    const Case cases[] = {
        {"no thread at all", 0},
        {"the third worker", 2},
        {"the manager", 3},
    };
    // A first thread lets a sanitizer start its own helper thread now, so
    // that the count below sees only the pool's threads.
    std::thread([] {}).join();
    const int before = threads_of_this_process();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            StarterGuard guard(c.allowed);
            EXPECT_THROW(Pool(3, 100, 100), std::runtime_error);
        }
        EXPECT_TRUE(wait_until([&] { return threads_of_this_process() == before; }))
            << "the workers that did start are joined";
    }
}

TEST_F(PthreadPoolTest, AGrowthCycleCountsOnlyTheWorkersItStarted) {
    Start(3, 100, 100);
    ASSERT_NO_FATAL_FAILURE(HoldAllWithBacklog(GROW_TRIGGER));
    {
        StarterGuard guard(4);
        pool_->manage_once();
    }
    EXPECT_EQ(live(), 7);
    const std::vector<pthread_t> ids = slots();
    for (int i = 0; i < 100; ++i) {
        if (i < 7) {
            EXPECT_NE(ids[i], pthread_t{0}) << "slot " << i;
        } else {
            EXPECT_EQ(ids[i], pthread_t{0}) << "slot " << i;
        }
    }
    // The four new workers really run: they take four of the ten queued.
    ASSERT_TRUE(wait_until([&] { return busy() == 7 && queued() == 6; }));
    // A later cycle, with threads to be had again, starts its full step.
    ASSERT_NO_FATAL_FAILURE(GrowCycle());
    EXPECT_EQ(live(), 17);
}

}  // namespace
