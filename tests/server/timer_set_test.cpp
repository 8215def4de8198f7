// The loop's timers through their one face, on a clock the test drives: the
// behaviour both structures share, run against the sorted list and the
// wheel alike, and then what only the wheel does (a lowered deadline fires
// when due, a second with many timers, deadlines further out than the wheel
// is wide). Under the address sanitizer these also prove that each timer is
// deleted exactly once, fired or not.
#include "server/timer_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "server/timer_wheel.h"

namespace {

const std::string kTickLine = TRACE_ON ? "timer tick\n" : "";

// Far from the wall clock's and the monotonic clock's seconds, so a
// structure that read another clock would fire everything or nothing.
constexpr time_t kStart = 1'000'000;

class TimerSetTest : public testing::TestWithParam<timer_kind> {
  protected:
    static constexpr int kClients = 16;

    void SetUp() override {
        std::memset(clients_, 0, sizeof clients_);
        for (int i = 0; i < kClients; ++i) clients_[i].conn_fd = i;
        now_ = kStart;
        fired_.clear();
        on_fire_ = nullptr;
        set_ = std::make_unique<timer_set>(GetParam(), FakeClock);
    }

    void TearDown() override { set_.reset(); }

    static time_t FakeClock() { return now_; }

    static void Record(c_data* rec) {
        fired_.push_back(rec->conn_fd);
        if (on_fire_ != nullptr) on_fire_(rec);
    }

    // Client i's timer, due `offset` seconds after the start.
    u_timer* Add(int client, time_t offset) {
        auto* timer = new u_timer;
        timer->deadline = kStart + offset;
        timer->callback = Record;
        timer->client_rec = &clients_[client];
        clients_[client].idle_timer = timer;
        set_->add_timer(timer);
        return timer;
    }

    void Rearm(int client, time_t offset) {
        u_timer* timer = clients_[client].idle_timer;
        timer->deadline = kStart + offset;
        set_->adiust_timer(timer);
    }

    void Delete(int client) {
        set_->del_timer(clients_[client].idle_timer);
        clients_[client].idle_timer = nullptr;
    }

    // The clients fired by a tick at `offset`, and what it printed.
    std::vector<int> TickAt(time_t offset, std::string* printed = nullptr) {
        now_ = kStart + offset;
        fired_.clear();
        testing::internal::CaptureStdout();
        set_->tick();
        const std::string out = testing::internal::GetCapturedStdout();
        if (printed != nullptr) *printed = out;
        return fired_;
    }

    static inline time_t now_ = kStart;
    static inline std::vector<int> fired_;
    // Runs inside a callback, after the firing client is recorded.
    static inline void (*on_fire_)(c_data*) = nullptr;
    static inline c_data clients_[kClients];
    static inline std::unique_ptr<timer_set> set_;
};

std::string KindName(const testing::TestParamInfo<timer_kind>& info) {
    return info.param == timer_kind::wheel ? "Wheel" : "SortedList";
}

INSTANTIATE_TEST_SUITE_P(BothKinds, TimerSetTest,
                         testing::Values(timer_kind::sorted_list, timer_kind::wheel), KindName);

struct Step {
    time_t at;               // seconds after the start
    std::vector<int> fired;  // by the tick at that time, in order
};

TEST_P(TimerSetTest, FiresWhenDueInDeadlineOrderNeverEarly) {
    struct Case {
        const char* name;
        std::vector<time_t> deadlines;  // client i's, seconds after the start
        std::vector<Step> ticks;
    };
    const Case cases[] = {
        {"each at its second",
         {10, 5, 20, 10},
         {{4, {}}, {5, {1}}, {9, {}}, {10, {0, 3}}, {19, {}}, {25, {2}}}},
        {"equal deadlines in the order placed", {7, 7, 7, 7}, {{6, {}}, {7, {0, 1, 2, 3}}}},
        {"a late tick fires the overdue in deadline order", {3, 1, 2, 40}, {{30, {1, 2, 0}}}},
        {"a deadline already past fires at the next tick", {-100, 10, -5}, {{0, {0, 2}}}},
        {"a second tick in the same second fires nothing again", {0, 1}, {{0, {0}}, {0, {}}}},
        {"the ticks of a loop, five seconds apart",
         {25, 15, 15, 60, 26},
         {{5, {}}, {10, {}}, {15, {1, 2}}, {20, {}}, {25, {0}}, {30, {4}}, {55, {}}, {60, {3}}}},
        // Further than a minute, and further than the wheel is wide.
        {"a clock that jumped far ahead fires every timer, in order",
         {5, 30, 60, 200, 1000, 90, 5000, 600},
         {{1'000'000, {0, 1, 2, 5, 3, 7, 4, 6}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (size_t i = 0; i < c.deadlines.size(); ++i) Add(static_cast<int>(i), c.deadlines[i]);
        size_t fired_total = 0;
        for (const Step& step : c.ticks) {
            SCOPED_TRACE("tick at +" + std::to_string(step.at));
            EXPECT_EQ(TickAt(step.at), step.fired);
            fired_total += step.fired.size();
            EXPECT_EQ(set_->count(), c.deadlines.size() - fired_total);
        }
    }
}

TEST_P(TimerSetTest, TickPrintsItsLineOnlyWhileTimersAreHeld) {
    std::string printed;
    TickAt(0, &printed);
    EXPECT_EQ(printed, "");
    Add(0, 10);
    EXPECT_EQ(TickAt(5, &printed), std::vector<int>{});
    EXPECT_EQ(printed, kTickLine);
    EXPECT_EQ(TickAt(10, &printed), std::vector<int>{0});
    EXPECT_EQ(printed, kTickLine);
    TickAt(15, &printed);
    EXPECT_EQ(printed, "");
}

TEST_P(TimerSetTest, ReArmedLaterDeadlineFiresThenAndNotBefore) {
    struct Rearming {
        int client;
        time_t deadline;
    };
    struct Case {
        const char* name;
        std::vector<time_t> deadlines;
        std::vector<Rearming> rearmed;  // in this order, before any tick
        std::vector<Step> ticks;
    };
    const Case cases[] = {
        {"the front pushed back past the others",
         {10, 12, 14},
         {{0, 20}},
         {{10, {}}, {14, {1, 2}}, {19, {}}, {20, {0}}}},
        {"pushed back onto an equal deadline goes behind it", {10, 15}, {{0, 15}}, {{15, {1, 0}}}},
        {"the last pushed further back", {10, 12}, {{1, 40}}, {{12, {0}}, {39, {}}, {40, {1}}}},
        {"re-armed within the same second goes behind the others",
         {10, 10, 10},
         {{0, 10}},
         {{10, {1, 2, 0}}}},
        {"pushed back twice",
         {10, 30, 40},
         {{0, 20}, {0, 35}},
         {{29, {}}, {30, {1}}, {34, {}}, {35, {0}}, {40, {2}}}},
        {"two pushed back past each other",
         {10, 11},
         {{0, 30}, {1, 20}},
         {{19, {}}, {20, {1}}, {30, {0}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (size_t i = 0; i < c.deadlines.size(); ++i) Add(static_cast<int>(i), c.deadlines[i]);
        for (const Rearming& r : c.rearmed) Rearm(r.client, r.deadline);
        for (const Step& step : c.ticks) {
            SCOPED_TRACE("tick at +" + std::to_string(step.at));
            EXPECT_EQ(TickAt(step.at), step.fired);
        }
        EXPECT_EQ(set_->count(), 0u);
    }
}

// Re-arming as the loop does, each time from the clock at hand: a client
// active every ten seconds outlives one that went silent.
TEST_P(TimerSetTest, ATimerReArmedAtEachTickOutlivesTheSilentOnes) {
    Add(0, 15);
    Add(1, 15);
    for (time_t at = 5; at <= 100; at += 5) {
        SCOPED_TRACE("tick at +" + std::to_string(at));
        const std::vector<int> fired = TickAt(at);
        EXPECT_EQ(fired, at == 15 ? std::vector<int>{1} : std::vector<int>{});
        Rearm(0, at + 15);
    }
    EXPECT_EQ(set_->count(), 1u);
    EXPECT_EQ(TickAt(115), std::vector<int>{0});
}

TEST_P(TimerSetTest, DeletedTimersNeverFire) {
    Add(0, 5);
    Add(1, 5);
    Add(2, 10);
    Add(3, 20);
    Delete(1);
    Delete(3);
    EXPECT_EQ(set_->count(), 2u);
    EXPECT_EQ(TickAt(5), std::vector<int>{0});
    // Deleting the last one of a second, then adding anew, starts clean.
    Delete(2);
    EXPECT_EQ(set_->count(), 0u);
    EXPECT_EQ(TickAt(100), std::vector<int>{});
    Add(4, 110);
    EXPECT_EQ(TickAt(109), std::vector<int>{});
    EXPECT_EQ(TickAt(110), std::vector<int>{4});
    EXPECT_EQ(set_->count(), 0u);
}

TEST_P(TimerSetTest, NullTimersChangeNothing) {
    Add(0, 5);
    set_->add_timer(nullptr);
    set_->adiust_timer(nullptr);
    set_->del_timer(nullptr);
    EXPECT_EQ(set_->count(), 1u);
    EXPECT_EQ(TickAt(5), std::vector<int>{0});
}

// A callback may close other clients: their timers go while the tick runs,
// the one due next among them included, and the tick carries on with what
// is left.
TEST_P(TimerSetTest, ACallbackThatDeletesOtherTimers) {
    Add(0, 5);
    Add(1, 5);
    Add(2, 5);
    Add(3, 8);
    Add(4, 50);
    on_fire_ = [](c_data* rec) {
        if (rec->conn_fd != 0) return;
        for (int gone : {1, 3, 4}) {
            set_->del_timer(clients_[gone].idle_timer);
            clients_[gone].idle_timer = nullptr;
        }
    };
    EXPECT_EQ(TickAt(10), (std::vector<int>{0, 2}));
    EXPECT_EQ(set_->count(), 0u);
    EXPECT_EQ(TickAt(100), std::vector<int>{});
}

// The loop's put-off timeouts: after a tick, a timer due that very second
// is added, and the next tick fires it.
TEST_P(TimerSetTest, ATimerAddedRightAfterATickDueThenFiresAtTheNext) {
    Add(0, 10);
    EXPECT_EQ(TickAt(10), std::vector<int>{0});
    Add(1, 10);
    Add(2, 15);
    EXPECT_EQ(TickAt(10), std::vector<int>{1});
    EXPECT_EQ(TickAt(15), std::vector<int>{2});
}

// The leak checker of the sanitizer build sees any timer left behind.
TEST_P(TimerSetTest, GoingAwayDeletesEveryTimerWithoutFiring) {
    Add(0, -10);
    Add(1, 0);
    Add(2, 10);
    Add(3, 5000);
    set_.reset();
    EXPECT_TRUE(fired_.empty());
}

TEST_P(TimerSetTest, NowIsTheGivenClock) {
    EXPECT_EQ(set_->now(), kStart);
    now_ = kStart + 42;
    EXPECT_EQ(set_->now(), kStart + 42);
}

// What only the wheel does.
class TimerWheelTest : public TimerSetTest {};

INSTANTIATE_TEST_SUITE_P(Wheel, TimerWheelTest, testing::Values(timer_kind::wheel), KindName);

// The request bound caps the activity deadline of a request that trickles
// in: lowered below another client's deadline, it fires at its own second.
TEST_P(TimerWheelTest, ALoweredDeadlineFiresWhenDue) {
    // A request began at +0; its last byte came at +49, setting +64.
    Add(0, 64);
    Add(1, 62);
    // A byte at +50: +65, capped by the bound at +60.
    Rearm(0, 60);
    EXPECT_EQ(TickAt(59), std::vector<int>{});
    EXPECT_EQ(TickAt(60), std::vector<int>{0});
    EXPECT_EQ(TickAt(62), std::vector<int>{1});
}

TEST_P(TimerWheelTest, ALoweredDeadlineAlreadyPastFiresAtTheNextTick) {
    Add(0, 30);
    Add(1, 30);
    EXPECT_EQ(TickAt(20), std::vector<int>{});
    Rearm(1, 12);
    EXPECT_EQ(TickAt(21), std::vector<int>{1});
    EXPECT_EQ(TickAt(30), std::vector<int>{0});
}

TEST_P(TimerWheelTest, ManyTimersInOneSecondFireInTheOrderPlaced) {
    constexpr int kMany = 20000;
    std::vector<c_data> many(kMany);
    static std::vector<int>* order;
    std::vector<int> seen;
    order = &seen;
    for (int i = 0; i < kMany; ++i) {
        many[i].conn_fd = i;
        auto* timer = new u_timer;
        timer->deadline = kStart + 25;
        timer->callback = [](c_data* rec) { order->push_back(rec->conn_fd); };
        timer->client_rec = &many[i];
        many[i].idle_timer = timer;
        set_->add_timer(timer);
    }
    // Every third one closed before its time.
    for (int i = 0; i < kMany; i += 3) set_->del_timer(many[i].idle_timer);
    EXPECT_EQ(TickAt(24), std::vector<int>{});
    EXPECT_TRUE(seen.empty());
    TickAt(25);
    std::vector<int> expected;
    for (int i = 0; i < kMany; ++i) {
        if (i % 3 != 0) expected.push_back(i);
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(set_->count(), 0u);
}

// A deadline further out than the wheel is wide shares its slot with
// nearer seconds: walks of that slot pass it over until its own second.
TEST_P(TimerWheelTest, ADeadlineBeyondTheWheelsWidthFiresAtItsOwnSecond) {
    constexpr time_t kWide = timer_wheel::SLOTS;
    Add(0, 2 * kWide + 3);
    Add(1, 3);
    Add(2, kWide + 3);
    for (time_t at = 1; at < 2 * kWide + 3; ++at) {
        const std::vector<int> fired = TickAt(at);
        if (at == 3) {
            EXPECT_EQ(fired, std::vector<int>{1});
        } else if (at == kWide + 3) {
            EXPECT_EQ(fired, std::vector<int>{2});
        } else {
            ASSERT_EQ(fired, std::vector<int>{}) << "tick at +" << at;
        }
    }
    EXPECT_EQ(TickAt(2 * kWide + 3), std::vector<int>{0});
}

// A wheel left empty, without ticks, for longer than it is wide: the next
// clients' deadlines still fire at their own seconds.
TEST_P(TimerWheelTest, AfterALongEmptySpellDeadlinesFireAtTheirSeconds) {
    Add(0, 5);
    EXPECT_EQ(TickAt(5), std::vector<int>{0});
    now_ = kStart + 100'000;
    Add(1, 100'025);
    Add(2, 100'015);
    EXPECT_EQ(TickAt(100'010), std::vector<int>{});
    EXPECT_EQ(TickAt(100'015), std::vector<int>{2});
    EXPECT_EQ(TickAt(100'024), std::vector<int>{});
    EXPECT_EQ(TickAt(100'025), std::vector<int>{1});
}

// Thousands of steps of what a loop does, checked against a model that
// only knows deadlines: each tick fires exactly the timers due by then,
// earliest first, equal ones in the order they were last placed. Deadlines
// are set from the clock at hand, near or beyond the wheel's width, and
// the clock moves on by a tick or jumps far ahead.
TEST_P(TimerWheelTest, MatchesAModelOfDeadlinesOverManyRandomSteps) {
    constexpr int kPool = 300;
    std::vector<c_data> pool(kPool);
    struct Placed {
        time_t deadline;
        unsigned long order;
    };
    std::map<int, Placed> live;
    unsigned long placements = 0;
    std::mt19937 random(12345);
    const auto pick = [&](int below) {
        return std::uniform_int_distribution<int>(0, below - 1)(random);
    };
    const auto some_deadline = [&]() -> time_t {
        const int kind = pick(10);
        if (kind == 0) return now_ + 300 + pick(2 * timer_wheel::SLOTS);
        return now_ + pick(70);
    };
    for (int i = 0; i < kPool; ++i) pool[i].conn_fd = i;

    for (int step = 0; step < 20000; ++step) {
        const int client = pick(kPool);
        const int what = pick(20);
        if (what < 8) {
            if (live.count(client) != 0) continue;
            auto* timer = new u_timer;
            timer->deadline = some_deadline();
            timer->callback = Record;
            timer->client_rec = &pool[client];
            pool[client].idle_timer = timer;
            set_->add_timer(timer);
            live[client] = {timer->deadline, placements++};
        } else if (what < 14) {
            if (live.count(client) == 0) continue;
            pool[client].idle_timer->deadline = some_deadline();
            set_->adiust_timer(pool[client].idle_timer);
            live[client] = {pool[client].idle_timer->deadline, placements++};
        } else if (what < 16) {
            if (live.count(client) == 0) continue;
            set_->del_timer(pool[client].idle_timer);
            live.erase(client);
        } else {
            const time_t at = now_ - kStart + (pick(50) == 0 ? 300 + pick(5000) : pick(8));
            std::vector<std::pair<Placed, int>> due;
            for (const auto& [c, placed] : live) {
                if (placed.deadline <= kStart + at) due.push_back({placed, c});
            }
            std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
                return a.first.deadline != b.first.deadline ? a.first.deadline < b.first.deadline
                                                            : a.first.order < b.first.order;
            });
            std::vector<int> expected;
            for (const auto& d : due) {
                expected.push_back(d.second);
                live.erase(d.second);
            }
            ASSERT_EQ(TickAt(at), expected) << "step " << step << ", tick at +" << at;
            ASSERT_EQ(set_->count(), live.size()) << "step " << step;
        }
    }
    EXPECT_GT(placements, 1000u);
}

}  // namespace
