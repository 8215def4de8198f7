// What the loop's timers cost per client event while many clients wait:
// the sorted list and the wheel, each holding 1 000, 10 000 or 65 000 idle
// timers spread over the next 25 seconds, on a clock that stands still.
//
//   Accept: a client in close mode, from its accept (+25 s) through the
//           read and the write that re-arm it (+15 s) to its close.
//   Rearm:  a kept-alive client's next request: its read and its write
//           push its deadline behind everyone else's (+15 s), round the
//           idle clients in turn.
//
// Built only with -DBENCHMARKS=ON; run build/timers_bench.
#include <benchmark/benchmark.h>

#include <ctime>
#include <vector>

#include "server/timer_set.h"

namespace {

constexpr time_t kNow = 1'000'000;
time_t still_clock() { return kNow; }

void no_callback(c_data*) {}

u_timer* new_timer(c_data* client, time_t deadline) {
    auto* timer = new u_timer;
    timer->deadline = deadline;
    timer->callback = no_callback;
    timer->client_rec = client;
    client->idle_timer = timer;
    return timer;
}

// Idle clients with deadlines spread over the next `span` seconds, latest
// first: each one goes to the front of the list without a walk, so filling
// 65 000 takes no quadratic time.
void fill(timer_set& timers, std::vector<c_data>& idle, time_t span) {
    const auto count = static_cast<time_t>(idle.size());
    for (time_t i = count - 1; i >= 0; --i) {
        c_data& client = idle[static_cast<size_t>(i)];
        client.conn_fd = static_cast<int>(i);
        timers.add_timer(new_timer(&client, kNow + 1 + i * span / count));
    }
}

void Accept(benchmark::State& state, timer_kind kind) {
    timer_set timers(kind, still_clock);
    // Clients accepted over the last 25 seconds, some of them served since.
    std::vector<c_data> idle(static_cast<size_t>(state.range(0)));
    fill(timers, idle, 25);
    c_data client{};
    for (auto _ : state) {
        u_timer* timer = new_timer(&client, timers.now() + 25);
        timers.add_timer(timer);
        timer->deadline = timers.now() + 15;
        timers.adiust_timer(timer);
        timer->deadline = timers.now() + 15;
        timers.adiust_timer(timer);
        timers.del_timer(timer);
        benchmark::DoNotOptimize(client.idle_timer);
    }
}

void Rearm(benchmark::State& state, timer_kind kind) {
    timer_set timers(kind, still_clock);
    // Kept-alive clients, each served within the last 15 seconds.
    std::vector<c_data> idle(static_cast<size_t>(state.range(0)));
    fill(timers, idle, 15);
    size_t next = 0;
    for (auto _ : state) {
        u_timer* timer = idle[next].idle_timer;
        timer->deadline = timers.now() + 15;
        timers.adiust_timer(timer);
        timer->deadline = timers.now() + 15;
        timers.adiust_timer(timer);
        next = next + 1 == idle.size() ? 0 : next + 1;
    }
}

// range(0): the idle timers held.
void shapes(benchmark::internal::Benchmark* b) {
    b->ArgName("idle")->Arg(1000)->Arg(10000)->Arg(65000)->Unit(benchmark::kNanosecond);
}

BENCHMARK_CAPTURE(Accept, sorted_list, timer_kind::sorted_list)->Apply(shapes);
BENCHMARK_CAPTURE(Accept, wheel, timer_kind::wheel)->Apply(shapes);
BENCHMARK_CAPTURE(Rearm, sorted_list, timer_kind::sorted_list)->Apply(shapes);
BENCHMARK_CAPTURE(Rearm, wheel, timer_kind::wheel)->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();
