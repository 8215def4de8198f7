// The idle-timer list on fake client records: placement order, repositioning,
// removal and ticks, with every forward and backward link checked after each
// step. Run under the address sanitizer, it also proves that the list deletes
// each timer it was given exactly once.
#include "server/timer_list.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// Pins the member types and order of the timer structs at compile time, then drives time_lst
// through its methods and public links. Make ties a timer to a fake client whose conn_fd equals
// its array index, so Order and fired_ can name timers by small numbers. Once added, a timer
// belongs to the list: tests keep raw pointers to compare or to change a deadline, and must not
// follow one after it fired or was deleted. Apart from the default-clock test, ticks read
// fake_now_, so no test has to sleep. The callback's records are static, and SetUp clears them.
static_assert(std::is_same_v<decltype(c_data::conn_fd), int>);
static_assert(std::is_same_v<decltype(c_data::idle_timer), u_timer*>);
// Only the relative order of the members is pinned, not their exact offsets, so padding between
// them may differ.
static_assert(offsetof(c_data, conn_fd) < offsetof(c_data, idle_timer));
static_assert(std::is_same_v<decltype(u_timer::deadline), time_t>);
// Deadlines may be negative, as one placement case below uses, so an unsigned type would sort them
// wrongly.
static_assert(sizeof(time_t) == 8 && std::is_signed_v<time_t>);
static_assert(std::is_same_v<decltype(u_timer::callback), void (*)(c_data*)>);
static_assert(std::is_same_v<decltype(u_timer::client_rec), c_data*>);
static_assert(offsetof(u_timer, deadline) < offsetof(u_timer, callback));
static_assert(offsetof(u_timer, callback) < offsetof(u_timer, client_rec));
static_assert(offsetof(u_timer, client_rec) < offsetof(u_timer, earlier));
static_assert(offsetof(u_timer, earlier) < offsetof(u_timer, later));
static_assert(offsetof(time_lst, first) < offsetof(time_lst, last));
// The destructor deletes the timers still linked, so two copies sharing the same links would
// delete them twice.
static_assert(!std::is_copy_constructible_v<time_lst>);

// What a tick prints; the quiet build prints nothing.
const std::string kTickLine = TRACE_ON ? "timer tick\n" : "";

// Walks the list both ways and checks that the two walks mirror each other
// and end at first and last.
testing::AssertionResult LinksConsistent(const time_lst& list) {
    // An empty list has both ends null and a filled one has neither; a single null end means that
    // an add or a removal updated one end only.
    if ((list.first == nullptr) != (list.last == nullptr)) {
        return testing::AssertionFailure() << "only one of first/last is null";
    }
    if (list.first == nullptr) return testing::AssertionSuccess();
    if (list.first->earlier != nullptr) {
        return testing::AssertionFailure() << "first has an earlier neighbour";
    }
    if (list.last->later != nullptr) {
        return testing::AssertionFailure() << "last has a later neighbour";
    }
    std::vector<const u_timer*> forward;
    for (const u_timer* t = list.first; t != nullptr; t = t->later) {
        // No list here comes near 1000 timers, so reaching the bound means that the later links
        // form a loop.
        if (forward.size() > 1000) return testing::AssertionFailure() << "forward walk loops";
        // Checking each pair from its front member catches an insert or removal that repaired
        // later but forgot earlier.
        if (t->later != nullptr && t->later->earlier != t) {
            return testing::AssertionFailure()
                   << "later->earlier does not lead back at position " << forward.size();
        }
        forward.push_back(t);
    }
    // forward holds at least one timer here, because a null first has already returned, so back()
    // is valid.
    if (forward.back() != list.last) {
        return testing::AssertionFailure() << "forward walk does not end at last";
    }
    std::vector<const u_timer*> backward;
    for (const u_timer* t = list.last; t != nullptr; t = t->earlier) {
        // Bounds the backward walk by the forward one. With 3 timers forward, a fifth backward
        // step fails here; a walk of exactly 4 ends normally and is caught by the size comparison
        // below.
        if (backward.size() > forward.size()) {
            return testing::AssertionFailure() << "backward walk is longer than forward walk";
        }
        backward.push_back(t);
    }
    if (backward.size() != forward.size() || backward.back() != list.first) {
        return testing::AssertionFailure() << "backward walk does not end at first";
    }
    return testing::AssertionSuccess();
}

class TimeLstTest : public ::testing::Test {
  protected:
    // Make does not check its index, so a new case must stay below this count; the highest client
    // used so far is 5.
    static constexpr int kClients = 8;

    void SetUp() override {
        std::memset(clients_, 0, sizeof clients_);
        for (int i = 0; i < kClients; ++i) clients_[i].conn_fd = i;
        // The static records carry over from test to test and are cleared here. fake_now_ is
        // static too but is not reset, so a test that moves it has to put it back.
        fired_.clear();
        fired_at_front_.clear();
        watched_ = &list_;
    }

    // Runs before the fixture and its list_ are destroyed, so watched_ is not left pointing at a
    // dead list.
    void TearDown() override { watched_ = nullptr; }

    // Records who fired and whether its timer still headed the list then.
    static void Record(c_data* rec) {
        fired_.push_back(rec->conn_fd);
        // The null test comes first because the later operands read through first. A false entry
        // means that the timer was unlinked before its callback, or that the record and the list
        // disagree about which timer is firing.
        fired_at_front_.push_back(watched_->first != nullptr &&
                                  watched_->first == rec->idle_timer &&
                                  watched_->first->client_rec == rec);
    }

    // Only builds the timer; the caller must add it to a list, which then deletes it. Any earlier
    // idle_timer of that client is overwritten, which lets the case loops use the same clients
    // again after the previous case's list has gone.
    u_timer* Make(int client, time_t deadline) {
        auto* timer = new u_timer;
        timer->deadline = deadline;
        timer->callback = Record;
        timer->client_rec = &clients_[client];
        clients_[client].idle_timer = timer;
        return timer;
    }

    // Adds one timer per deadline; client i gets deadlines[i].
    void Fill(const std::vector<time_t>& deadlines) {
        for (size_t i = 0; i < deadlines.size(); ++i) {
            list_.add_timer(Make(static_cast<int>(i), deadlines[i]));
        }
    }

    // The clients in list order, front to back; the walk is bounded so that
    // a broken link that loops fails the test instead of hanging it.
    static std::vector<int> Order(const time_lst& list) {
        std::vector<int> order;
        // Stops after 101 entries at the latest, far more than any expected order, so a looping
        // list shows up as a mismatch.
        for (const u_timer* t = list.first; t != nullptr && order.size() <= 100; t = t->later) {
            order.push_back(t->client_rec->conn_fd);
        }
        return order;
    }
    std::vector<int> Order() const { return Order(list_); }

    std::string Tick() {
        testing::internal::CaptureStdout();
        list_.tick();
        return testing::internal::GetCapturedStdout();
    }

    // The clock of every list here: far from the wall clock's seconds, so a
    // list that read the wall clock would fire everything at once.
    static inline time_t fake_now_ = 1000;
    // Reads the variable at each call, so a test moves time just by changing fake_now_.
    static time_t FakeClock() { return fake_now_; }

    c_data clients_[kClients];
    // Declared after clients_ and therefore destroyed before it: timers left over from a test are
    // deleted while the records they point to still exist.
    time_lst list_{FakeClock};
    static inline std::vector<int> fired_;
    static inline std::vector<bool> fired_at_front_;
    static inline time_lst* watched_ = nullptr;
};

TEST(TimeLstConstructionTest, ConstructorsClearTheLinks) {
    alignas(u_timer) unsigned char timer_bytes[sizeof(u_timer)];
    // Fills the storage with non-zero bytes, so null links afterwards must come from the
    // constructor and not from memory that happened to be zero.
    std::memset(timer_bytes, 0xAB, sizeof timer_bytes);
    // Written without parentheses: u_timer() could zero the object first if the constructor were
    // ever dropped, and would hide the loss.
    auto* timer = new (timer_bytes) u_timer;
    EXPECT_EQ(timer->earlier, nullptr);
    EXPECT_EQ(timer->later, nullptr);
    // The object sits in a local buffer, so it is destroyed explicitly and not deleted.
    timer->~u_timer();

    alignas(time_lst) unsigned char list_bytes[sizeof(time_lst)];
    std::memset(list_bytes, 0xAB, sizeof list_bytes);
    auto* list = new (list_bytes) time_lst;
    EXPECT_EQ(list->first, nullptr);
    EXPECT_EQ(list->last, nullptr);
    list->~time_lst();
}

TEST_F(TimeLstTest, FirstTimerIsBothFirstAndLast) {
    u_timer* timer = Make(0, 100);
    list_.add_timer(timer);
    EXPECT_EQ(list_.first, timer);
    EXPECT_EQ(list_.last, timer);
    EXPECT_EQ(timer->earlier, nullptr);
    EXPECT_EQ(timer->later, nullptr);
}

TEST_F(TimeLstTest, AddPlacesByDeadlineEqualOnesBehind) {
    struct Case {
        const char* name;
        std::vector<time_t> deadlines;  // client i is added i-th
        std::vector<int> order;
    };
    // A new timer goes behind every timer with the same or an earlier deadline. With 100, 200,
    // 300, 200, 200 the last two adds each pass the 200s already there and stop before 300, giving
    // clients 0, 1, 3, 4, 2.
    const Case cases[] = {
        {"ascending adds append", {100, 200, 300}, {0, 1, 2}},
        {"earliest becomes first", {100, 200, 50}, {2, 0, 1}},
        {"descending adds prepend", {300, 200, 100}, {2, 1, 0}},
        {"latest becomes last", {200, 100, 300}, {1, 0, 2}},
        {"middle slots in", {100, 300, 200}, {0, 2, 1}},
        {"equal to the only timer goes behind", {100, 100}, {0, 1}},
        {"equal to front goes behind every equal", {100, 200, 100, 100}, {0, 2, 3, 1}},
        {"equal to a middle run goes behind it", {100, 200, 300, 200, 200}, {0, 1, 3, 4, 2}},
        {"equal to last goes to the back", {100, 200, 200}, {0, 1, 2}},
        {"negative deadlines order too", {0, -5, 5}, {1, 0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        time_lst list;
        std::vector<u_timer*> timers;
        for (size_t i = 0; i < c.deadlines.size(); ++i) {
            timers.push_back(Make(static_cast<int>(i), c.deadlines[i]));
            list.add_timer(timers.back());
            // Checked after each add, so a failure points at the insert that broke the links and
            // not just at the finished list.
            ASSERT_TRUE(LinksConsistent(list));
        }
        EXPECT_EQ(Order(list), c.order);
        // Clients are numbered in the order they are added, so a client number from the expected
        // order also indexes timers.
        EXPECT_EQ(list.first, timers[static_cast<size_t>(c.order.front())]);
        EXPECT_EQ(list.last, timers[static_cast<size_t>(c.order.back())]);
    }
}

TEST_F(TimeLstTest, NullArgumentsChangeNothing) {
    list_.add_timer(nullptr);
    list_.adiust_timer(nullptr);
    list_.del_timer(nullptr);
    EXPECT_EQ(list_.first, nullptr);
    EXPECT_EQ(list_.last, nullptr);

    // The same calls again on a filled list, where a null taken for a real timer could disturb
    // existing links.
    Fill({100, 200});
    list_.add_timer(nullptr);
    list_.adiust_timer(nullptr);
    list_.del_timer(nullptr);
    EXPECT_EQ(Order(), (std::vector<int>{0, 1}));
    EXPECT_TRUE(LinksConsistent(list_));
}

TEST_F(TimeLstTest, AdjustMovesOnlyTowardsTheBack) {
    struct Case {
        const char* name;
        std::vector<time_t> deadlines;
        int client;
        time_t new_deadline;
        std::vector<int> order;
    };
    // A timer moves only when its new deadline reaches that of its successor. Raising 100 to 199
    // before a 200 leaves it in place, while 200 puts it behind that timer, as for a newly added
    // equal one. A lowered deadline moves nothing.
    const Case cases[] = {
        {"raised last stays last", {100, 200, 300}, 2, 900, {0, 1, 2}},
        {"lowered last stays last", {100, 200, 300}, 2, 10, {0, 1, 2}},
        {"last of one stays", {100}, 0, 900, {0}},
        {"raised still before successor stays", {100, 200, 300}, 0, 199, {0, 1, 2}},
        {"raised equal to successor moves behind it", {100, 200, 300}, 0, 200, {1, 0, 2}},
        {"first of two passes the other", {100, 200}, 0, 250, {1, 0}},
        {"first raised past all goes to the back", {100, 200, 300}, 0, 900, {1, 2, 0}},
        {"middle raised past all goes to the back", {100, 200, 300, 400}, 1, 500, {0, 2, 3, 1}},
        {"middle raised into a run goes behind it",
         {100, 200, 300, 300, 400},
         1,
         300,
         {0, 2, 3, 1, 4}},
        {"middle raised between two moves one place", {100, 200, 300, 400}, 1, 350, {0, 2, 1, 3}},
        {"lowered middle stays in place", {100, 200, 300}, 1, 50, {0, 1, 2}},
        {"lowered first stays first", {100, 200, 300}, 0, 50, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        time_lst list{FakeClock};
        watched_ = &list;
        std::vector<u_timer*> timers;
        for (size_t i = 0; i < c.deadlines.size(); ++i) {
            timers.push_back(Make(static_cast<int>(i), c.deadlines[i]));
            list.add_timer(timers.back());
        }
        u_timer* moved = timers[static_cast<size_t>(c.client)];
        // The deadline is written first because adiust_timer takes only the timer and reads the
        // new value from it.
        moved->deadline = c.new_deadline;
        list.adiust_timer(moved);
        ASSERT_TRUE(LinksConsistent(list));
        EXPECT_EQ(Order(list), c.order);
        EXPECT_EQ(list.first, timers[static_cast<size_t>(c.order.front())]);
        EXPECT_EQ(list.last, timers[static_cast<size_t>(c.order.back())]);
        EXPECT_EQ(moved->deadline, c.new_deadline);
    }
    // The last case's list is gone by now, so the static pointer returns to the fixture's own
    // list.
    watched_ = &list_;
}

// After a lowered deadline the list is out of order behind that timer; the
// search for a re-placed timer starts at its old successor, never at the
// front, so it lands behind the successor rather than near the front.
TEST_F(TimeLstTest, AdjustSearchesFromTheOldSuccessor) {
    Fill({100, 500, 600, 700, 800});
    // Lowering 700 to 40 leaves client 3 in place, so the list now reads 100, 500, 600, 40, 800.
    clients_[3].idle_timer->deadline = 40;
    list_.adiust_timer(clients_[3].idle_timer);
    ASSERT_EQ(Order(), (std::vector<int>{0, 1, 2, 3, 4}));

    u_timer* moved = clients_[2].idle_timer;
    // 45 is past the successor's 40, so client 2 has to move, and starting there it lands between
    // 40 and 800. A search from the front would stop before 500 and give 0, 2, 1, 3, 4.
    moved->deadline = 45;
    list_.adiust_timer(moved);
    EXPECT_TRUE(LinksConsistent(list_));
    EXPECT_EQ(Order(), (std::vector<int>{0, 1, 3, 2, 4}));
}

TEST_F(TimeLstTest, DeleteKeepsLinksConsistent) {
    struct Case {
        const char* name;
        std::vector<time_t> deadlines;
        int client;
        std::vector<int> order;
    };
    // In the run of equal deadlines client 2 must go and its neighbours stay, which shows that
    // removal goes by the timer itself and not by its deadline.
    const Case cases[] = {
        {"only timer", {100}, 0, {}},
        {"first of two", {100, 200}, 0, {1}},
        {"last of two", {100, 200}, 1, {0}},
        {"first of three", {100, 200, 300}, 0, {1, 2}},
        {"last of three", {100, 200, 300}, 2, {0, 1}},
        {"middle", {100, 200, 300}, 1, {0, 2}},
        {"middle of equals", {100, 100, 100, 100}, 2, {0, 1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        time_lst list;
        std::vector<u_timer*> timers;
        for (size_t i = 0; i < c.deadlines.size(); ++i) {
            timers.push_back(Make(static_cast<int>(i), c.deadlines[i]));
            list.add_timer(timers.back());
        }
        list.del_timer(timers[static_cast<size_t>(c.client)]);
        ASSERT_TRUE(LinksConsistent(list));
        EXPECT_EQ(Order(list), c.order);
        // front() and back() are undefined on an empty vector, so the emptied list is checked
        // separately.
        if (c.order.empty()) {
            EXPECT_EQ(list.first, nullptr);
            EXPECT_EQ(list.last, nullptr);
        } else {
            EXPECT_EQ(list.first, timers[static_cast<size_t>(c.order.front())]);
            EXPECT_EQ(list.last, timers[static_cast<size_t>(c.order.back())]);
        }
    }
    EXPECT_TRUE(fired_.empty()) << "deleting a timer must not run its callback";
}

TEST_F(TimeLstTest, DeletingEveryTimerLetsTheListStartAnew) {
    Fill({100, 200, 300, 400});
    // Takes out a middle timer, then the last, then the first, so that each kind of unlinking
    // works on links left by the one before.
    list_.del_timer(clients_[1].idle_timer);
    list_.del_timer(clients_[3].idle_timer);
    list_.del_timer(clients_[0].idle_timer);
    ASSERT_TRUE(LinksConsistent(list_));
    ASSERT_EQ(Order(), (std::vector<int>{2}));
    list_.del_timer(clients_[2].idle_timer);
    ASSERT_EQ(list_.first, nullptr);
    ASSERT_EQ(list_.last, nullptr);

    // Both ends must have been cleared by the last removal; a stale one would link this timer to
    // deleted memory.
    u_timer* fresh = Make(5, 50);
    list_.add_timer(fresh);
    EXPECT_EQ(list_.first, fresh);
    EXPECT_EQ(list_.last, fresh);
    EXPECT_TRUE(LinksConsistent(list_));
}

TEST_F(TimeLstTest, TickOnEmptyListPrintsNothing) {
    // Even a tracing build prints its tick line only when the list holds a timer.
    EXPECT_EQ(Tick(), "");
    EXPECT_EQ(list_.first, nullptr);
    EXPECT_EQ(list_.last, nullptr);
}

TEST_F(TimeLstTest, TickWithNothingDuePrintsOnceAndFiresNothing) {
    const time_t now = fake_now_;
    Fill({now + 1000, now + 2000, now + 2000});
    EXPECT_EQ(Tick(), kTickLine);
    EXPECT_TRUE(fired_.empty());
    EXPECT_EQ(Order(), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(LinksConsistent(list_));
}

TEST_F(TimeLstTest, TickFiresDueTimersFrontToBackThenStops) {
    const time_t now = fake_now_;
    // Client 1 and 2 share a deadline: they fire in the order they were added.
    Fill({now - 100, now - 50, now - 50, now + 1000, now + 2000});
    EXPECT_EQ(Tick(), kTickLine);
    EXPECT_EQ(fired_, (std::vector<int>{0, 1, 2}));
    // Order matters inside tick: the callback runs first and the timer is unlinked and deleted
    // afterwards. Unlinking first would record false here.
    EXPECT_EQ(fired_at_front_, (std::vector<bool>{true, true, true}))
        << "each callback must run while its timer still heads the list";
    EXPECT_EQ(Order(), (std::vector<int>{3, 4}));
    EXPECT_EQ(list_.first, clients_[3].idle_timer);
    EXPECT_EQ(list_.last, clients_[4].idle_timer);
    EXPECT_TRUE(LinksConsistent(list_));

    // Nothing left is due: a second tick only prints.
    EXPECT_EQ(Tick(), kTickLine);
    // fired_ is not cleared between ticks, so a count still at 3 shows that the second tick fired
    // nothing.
    EXPECT_EQ(fired_.size(), 3u);
}

TEST_F(TimeLstTest, TickFiresATimerDueThisSecond) {
    list_.add_timer(Make(1, fake_now_ + 1000));
    // The limit is inclusive: a deadline equal to the clock, 1000 against 1000, is already due.
    u_timer* due = Make(0, fake_now_);
    list_.add_timer(due);
    ASSERT_EQ(list_.first, due);
    EXPECT_EQ(Tick(), kTickLine);
    EXPECT_EQ(fired_, (std::vector<int>{0}));
    EXPECT_EQ(Order(), (std::vector<int>{1}));
}

// A timer lowered after it was placed waits behind the timer in front of it.
TEST_F(TimeLstTest, TickStopsAtFirstTimerNotDueEvenIfLaterOnesAre) {
    const time_t now = fake_now_;
    Fill({now - 10, now + 1000, now + 2000});
    // Overdue at 900, but still placed behind client 1's 2000. The tick ends at the first timer
    // that is not due, so this one has to wait although its time has passed.
    clients_[2].idle_timer->deadline = now - 100;
    list_.adiust_timer(clients_[2].idle_timer);
    ASSERT_EQ(Order(), (std::vector<int>{0, 1, 2}));

    EXPECT_EQ(Tick(), kTickLine);
    EXPECT_EQ(fired_, (std::vector<int>{0}));
    EXPECT_EQ(Order(), (std::vector<int>{1, 2}));
    EXPECT_TRUE(LinksConsistent(list_));
}

TEST_F(TimeLstTest, TickFiringEverythingEmptiesTheList) {
    const time_t now = fake_now_;
    Fill({now - 300, now - 200, now - 100});
    EXPECT_EQ(Tick(), kTickLine);
    EXPECT_EQ(fired_, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(list_.first, nullptr);
    EXPECT_EQ(list_.last, nullptr);

    // The emptied list prints nothing, and the next add starts a new list.
    EXPECT_EQ(Tick(), "");
    u_timer* fresh = Make(4, now + 1000);
    list_.add_timer(fresh);
    EXPECT_EQ(list_.first, fresh);
    EXPECT_EQ(list_.last, fresh);
    EXPECT_EQ(fresh->earlier, nullptr);
    EXPECT_EQ(fresh->later, nullptr);
    // Due before the timer already there, so it must go in front, which shows that the restarted
    // list still sorts.
    u_timer* second = Make(5, now + 500);
    list_.add_timer(second);
    EXPECT_EQ(Order(), (std::vector<int>{5, 4}));
    EXPECT_TRUE(LinksConsistent(list_));
}

TEST_F(TimeLstTest, TickReadsItsOwnClockAndNothingElse) {
    // Due at 1020 and 1025 on a clock that stands at 1000, so the three ticks fire nothing, then
    // client 0, then client 1.
    Fill({fake_now_ + 20, fake_now_ + 25});
    EXPECT_EQ(Tick(), kTickLine);
    EXPECT_TRUE(fired_.empty());
    fake_now_ += 20;
    EXPECT_EQ(list_.now(), fake_now_);
    EXPECT_EQ(Tick(), kTickLine);
    EXPECT_EQ(fired_, (std::vector<int>{0}));
    fake_now_ += 5;
    EXPECT_EQ(Tick(), kTickLine);
    EXPECT_EQ(fired_, (std::vector<int>{0, 1}));
    // Undoes the 20 and the 5 added above, since the clock is shared with later tests. The checks
    // before it are EXPECTs, which do not leave the test early, so this line is reached even when
    // one fails.
    fake_now_ -= 25;
}

// Without a clock of its own a list counts seconds of CLOCK_MONOTONIC.
TEST_F(TimeLstTest, DefaultClockIsTheMonotonicOne) {
    time_lst list;
    watched_ = &list;
    timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // The list reads its clock after mono was taken, so it may be one second ahead when a second
    // boundary falls between the two reads, but not behind.
    EXPECT_LE(list.now() - mono.tv_sec, 1);
    EXPECT_GE(list.now(), mono.tv_sec);
    list.add_timer(Make(0, mono.tv_sec + 1000));
    // Due at a second that has already begun, while client 0 has 1000 seconds to go, so the tick
    // fires exactly one of them without waiting.
    list.add_timer(Make(1, mono.tv_sec));
    list.tick();
    EXPECT_EQ(fired_, (std::vector<int>{1}));
    watched_ = &list_;
}

// The leak checker of the sanitizer build sees any timer the destructor
// leaves behind; here it must also not fire what it deletes.
TEST_F(TimeLstTest, DestructorDeletesWithoutFiring) {
    {
        // Lives in an inner block so that its destructor has run before fired_ is checked.
        time_lst list{FakeClock};
        watched_ = &list;
        const time_t now = fake_now_;
        // One overdue, one due this second and one in the future: a destructor that ran a last
        // tick would fire the first two.
        list.add_timer(Make(0, now - 100));
        list.add_timer(Make(1, now));
        list.add_timer(Make(2, now + 100));
    }
    watched_ = &list_;
    EXPECT_TRUE(fired_.empty());
}

}  // namespace
