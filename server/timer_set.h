// A loop's idle timers behind one face: the design's sorted list, or the
// wheel that adds, re-arms and deletes in constant time. Which one a loop
// holds is chosen once, where the loop is built; the loop only ever calls
// the face, with the same u_timer nodes and the same ownership either way.
//
// Event-loop thread only, like the structures behind it.
#ifndef SERVER_TIMER_SET_H
#define SERVER_TIMER_SET_H

#include <cstddef>
#include <ctime>
#include <memory>

#include "server/clock.h"
#include "server/timer_list.h"
#include "server/timer_wheel.h"

enum class timer_kind {
    sorted_list,  // time_lst: inserting walks the list
    wheel,        // timer_wheel: one slot per second
};

class timer_set {
  public:
    explicit timer_set(timer_kind kind, clock_reader clock = monotonic_seconds)
        : impl_(make(kind, clock)) {}

    void add_timer(u_timer* timer) { impl_->add_timer(timer); }
    void adiust_timer(u_timer* timer) { impl_->adiust_timer(timer); }
    void del_timer(u_timer* timer) { impl_->del_timer(timer); }
    void tick() { impl_->tick(); }
    time_t now() const { return impl_->now(); }
    // How many timers are held; the list counts them by walking.
    size_t count() const { return impl_->count(); }

  private:
    struct face {
        virtual ~face() = default;
        virtual void add_timer(u_timer* timer) = 0;
        virtual void adiust_timer(u_timer* timer) = 0;
        virtual void del_timer(u_timer* timer) = 0;
        virtual void tick() = 0;
        virtual time_t now() const = 0;
        virtual size_t count() const = 0;
    };

    // The list keeps no count: it stays exactly the design's structure.
    struct list_face final : face {
        explicit list_face(clock_reader clock) : list(clock) {}
        void add_timer(u_timer* timer) override { list.add_timer(timer); }
        void adiust_timer(u_timer* timer) override { list.adiust_timer(timer); }
        void del_timer(u_timer* timer) override { list.del_timer(timer); }
        void tick() override { list.tick(); }
        time_t now() const override { return list.now(); }
        size_t count() const override {
            size_t n = 0;
            for (const u_timer* t = list.first; t != nullptr; t = t->later) ++n;
            return n;
        }
        time_lst list;
    };

    struct wheel_face final : face {
        explicit wheel_face(clock_reader clock) : wheel(clock) {}
        void add_timer(u_timer* timer) override { wheel.add_timer(timer); }
        void adiust_timer(u_timer* timer) override { wheel.adiust_timer(timer); }
        void del_timer(u_timer* timer) override { wheel.del_timer(timer); }
        void tick() override { wheel.tick(); }
        time_t now() const override { return wheel.now(); }
        size_t count() const override { return wheel.count(); }
        timer_wheel wheel;
    };

    static std::unique_ptr<face> make(timer_kind kind, clock_reader clock) {
        if (kind == timer_kind::wheel) return std::make_unique<wheel_face>(clock);
        return std::make_unique<list_face>(clock);
    }

    std::unique_ptr<face> impl_;
};

#endif  // SERVER_TIMER_SET_H
