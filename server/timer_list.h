// The timers: the idle timers of the client connections, in one doubly
// linked list kept in ascending order of deadline, so the due timers are
// always at its front. Deadlines are seconds on the list's clock.
//
// Only the event-loop thread touches the list (ticks and callbacks included);
// it has no lock and must never be reached from the signal handler. The list
// owns every timer handed to it and deletes it exactly once: when it fires,
// when del_timer removes it, or when the list itself goes.
#ifndef SERVER_TIMER_LIST_H
#define SERVER_TIMER_LIST_H

#include <ctime>

#include "server/clock.h"
#include "trace/trace.h"

struct u_timer;
class event_loop;

// One per client descriptor, in the loop's table; the timer only points at it.
struct c_data {
    int conn_fd;
    u_timer* idle_timer;  // owned by the list, not by this record
    // The loop whose tables hold this record: the timer's callback is a
    // plain function and reaches the loop through here alone.
    event_loop* owner;
};

struct u_timer {
    // The creator fills the rest before handing the timer to the list.
    u_timer() : earlier(nullptr), later(nullptr) {}

    time_t deadline;
    void (*callback)(c_data*);
    c_data* client_rec;  // not owned
    u_timer* earlier;
    u_timer* later;
};

class time_lst {
  public:
    explicit time_lst(clock_reader clock = monotonic_seconds)
        : first(nullptr), last(nullptr), clock_(clock) {}

    ~time_lst() {
        while (first != nullptr) {
            u_timer* gone = first;
            first = first->later;
            delete gone;
        }
        last = nullptr;
    }

    // A copy would delete the same timers twice.
    time_lst(const time_lst&) = delete;
    time_lst& operator=(const time_lst&) = delete;

    void add_timer(u_timer* timer) {
        if (timer == nullptr) {
            return;
        }
        if (first == nullptr) {
            first = last = timer;
            return;
        }
        // Strictly less: a timer equal to the front goes behind it, so equal
        // deadlines fire in the order they were placed.
        if (timer->deadline < first->deadline) {
            timer->later = first;
            first->earlier = timer;
            first = timer;
            return;
        }
        add_timer(timer, first);
    }

    // Only later deadlines are handled: a lowered deadline leaves the timer
    // where it is, and it fires once everything in front of it is due too.
    void adiust_timer(u_timer* timer) {
        if (timer == nullptr) {
            return;
        }
        u_timer* successor = timer->later;
        if (successor == nullptr || timer->deadline < successor->deadline) {
            return;
        }
        if (timer == first) {
            first = successor;
            first->earlier = nullptr;
            timer->later = nullptr;
            add_timer(timer, first);
        } else {
            timer->earlier->later = successor;
            successor->earlier = timer->earlier;
            add_timer(timer, successor);
        }
    }

    void del_timer(u_timer* timer) {
        if (timer == nullptr) {
            return;
        }
        if (timer == first && timer == last) {
            delete timer;
            first = last = nullptr;
            return;
        }
        if (timer == first) {
            first = timer->later;
            first->earlier = nullptr;
            delete timer;
            return;
        }
        if (timer == last) {
            last = timer->earlier;
            last->later = nullptr;
            delete timer;
            return;
        }
        timer->earlier->later = timer->later;
        timer->later->earlier = timer->earlier;
        delete timer;
    }

    void tick() {
        if (first == nullptr) {
            return;
        }
        TRACE_LINE(TXT_TIMER_TICK);
        // One reading for the whole run, so a slow callback cannot make a
        // timer due that was not due when the tick began.
        const time_t now = clock_();
        while (first != nullptr && first->deadline <= now) {
            u_timer* fired = first;
            // The callback runs while its timer still heads the list.
            fired->callback(fired->client_rec);
            first = fired->later;
            if (first != nullptr) {
                first->earlier = nullptr;
            } else {
                last = nullptr;
            }
            delete fired;
        }
    }

    // The time deadlines are measured against.
    time_t now() const { return clock_(); }

    u_timer* first;
    u_timer* last;
    // Public only so that the list stays a standard-layout type; set once.
    clock_reader clock_;

  private:
    // Ordered insertion starting behind `start`, whose deadline is not
    // greater than the timer's; also the re-insertion step of adiust_timer.
    void add_timer(u_timer* timer, u_timer* start) {
        u_timer* prev = start;
        u_timer* cur = start->later;
        while (cur != nullptr) {
            if (timer->deadline < cur->deadline) {
                prev->later = timer;
                timer->later = cur;
                cur->earlier = timer;
                timer->earlier = prev;
                return;
            }
            prev = cur;
            cur = cur->later;
        }
        prev->later = timer;
        timer->earlier = prev;
        timer->later = nullptr;
        last = timer;
    }
};

#endif  // SERVER_TIMER_LIST_H
