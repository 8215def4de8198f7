// The site profile's idle timers: a wheel of one slot per second, each slot a
// circular list of the timers due in that second in the order they were
// placed. Adding, re-arming and deleting a timer are a few pointer writes
// whatever the number of clients; a tick walks the seconds since the last
// one, which at one tick every few seconds is a handful of slots.
//
// A lowered deadline (the request bound caps the activity deadline) moves
// the timer into its earlier slot, so it fires when it is due and not only
// once everything placed before it is due too, as on the sorted list.
//
// Only the event-loop thread touches the wheel (ticks and callbacks
// included); it has no lock and must never be reached from the signal
// handler. Like the list, it owns every timer handed to it and deletes it
// exactly once: when it fires, when del_timer removes it, or when the wheel
// itself goes.
#ifndef SERVER_TIMER_WHEEL_H
#define SERVER_TIMER_WHEEL_H

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <limits>

#include "server/clock.h"
#include "server/timer_list.h"
#include "trace/trace.h"

class timer_wheel {
  public:
    // Wider than any deadline the loop sets (the request bound of a minute,
    // plus the seconds since the last tick), so a slot holds one second's
    // timers. A deadline further out still works: walks of its slot pass it
    // over until its own second.
    static constexpr int SLOTS = 256;
    static_assert((SLOTS & (SLOTS - 1)) == 0, "a slot is a deadline's low bits");

    explicit timer_wheel(clock_reader clock = monotonic_seconds) : clock_(clock) {
        for (u_timer& head : slots_) head.earlier = head.later = &head;
        walked_ = clock_();
    }

    ~timer_wheel() {
        for (u_timer& head : slots_) {
            while (head.later != &head) {
                u_timer* gone = head.later;
                unlink(gone);
                delete gone;
            }
        }
    }

    // The slots' heads point at themselves: a copy would point into the
    // original, and delete its timers a second time.
    timer_wheel(const timer_wheel&) = delete;
    timer_wheel& operator=(const timer_wheel&) = delete;

    void add_timer(u_timer* timer) {
        if (timer == nullptr) {
            return;
        }
        // An empty wheel may not have ticked for long: without moving on,
        // the first deadline would look further out than the wheel is wide.
        if (count_ == 0) walked_ = std::max(walked_, clock_());
        place(timer);
        ++count_;
    }

    // Any new deadline, later or earlier: the timer goes behind the others
    // of its new second, as a re-armed timer on the list goes behind equal
    // deadlines.
    void adiust_timer(u_timer* timer) {
        if (timer == nullptr) {
            return;
        }
        unlink(timer);
        place(timer);
    }

    void del_timer(u_timer* timer) {
        if (timer == nullptr) {
            return;
        }
        unlink(timer);
        delete timer;
        --count_;
    }

    void tick() {
        if (count_ == 0) {
            return;
        }
        TRACE_LINE(TXT_TIMER_TICK);
        // One reading for the whole run, as on the list.
        const time_t now = clock_();
        if (now < walked_) {
            return;
        }
        for (;;) {
            // Second by second, so the due timers fire in deadline order.
            // The second last walked is walked again: timers given a
            // deadline of that very second after its walk are in its slot.
            // The walk moves on one second at a time, so a timer a callback
            // places at a second already behind goes into the slot at hand.
            const time_t last = walked_ + std::min<time_t>(now - walked_, SLOTS - 1);
            for (;;) {
                fire_due(slots_[slot_of(walked_)], walked_);
                if (walked_ == last) break;
                ++walked_;
            }
            if (walked_ == now || count_ == 0) break;
            // The clock jumped further than the wheel is wide, and every
            // slot has been walked once: what is left lies further out than
            // the last second walked. Going on from the earliest of it keeps
            // the deadline order without walking each second in between.
            const time_t earliest = earliest_deadline();
            if (earliest > now) break;
            walked_ = earliest;
        }
        walked_ = now;
    }

    // The time deadlines are measured against.
    time_t now() const { return clock_(); }

    // How many timers the wheel holds.
    size_t count() const { return count_; }

  private:
    static size_t slot_of(time_t second) {
        return static_cast<size_t>(second) & static_cast<size_t>(SLOTS - 1);
    }

    // A deadline already walked past goes into the slot walked last, so the
    // next tick fires it: never early, never lost.
    void place(u_timer* timer) {
        u_timer& head = slots_[slot_of(std::max(timer->deadline, walked_))];
        timer->later = &head;
        timer->earlier = head.earlier;
        head.earlier->later = timer;
        head.earlier = timer;
    }

    static void unlink(u_timer* timer) {
        timer->earlier->later = timer->later;
        timer->later->earlier = timer->earlier;
        timer->earlier = timer->later = nullptr;
    }

    time_t earliest_deadline() const {
        time_t earliest = std::numeric_limits<time_t>::max();
        for (const u_timer& head : slots_) {
            for (const u_timer* t = head.later; t != &head; t = t->later) {
                earliest = std::min(earliest, t->deadline);
            }
        }
        return earliest;
    }

    // Fires, front to back, the timers of one slot due by `limit`; a timer
    // placed further out than the wheel is wide stays for a later round.
    void fire_due(u_timer& head, time_t limit) {
        u_timer* cur = head.later;
        while (cur != &head) {
            if (cur->deadline > limit) {
                cur = cur->later;
                continue;
            }
            // The callback runs while its timer is still in the wheel, and
            // may delete other timers: its successor is read only after.
            cur->callback(cur->client_rec);
            u_timer* next = cur->later;
            unlink(cur);
            delete cur;
            --count_;
            cur = next;
        }
    }

    u_timer slots_[SLOTS];
    // The last second a tick walked (at first the clock at construction);
    // every timer due before it has fired.
    time_t walked_;
    size_t count_ = 0;
    clock_reader clock_;
};

#endif  // SERVER_TIMER_WHEEL_H
