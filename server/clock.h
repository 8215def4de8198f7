// The clock every deadline of the loop is read from: whole seconds of
// CLOCK_MONOTONIC, which a step of the wall clock (an operator, NTP, a
// resumed VM) does not move. Log timestamps stay on the wall clock.
//
// The timer list and the loop read it through a clock_reader, so that tests
// can drive time instead of sleeping through it. Any thread may read it.
#ifndef SERVER_CLOCK_H
#define SERVER_CLOCK_H

#include <time.h>

using clock_reader = time_t (*)();

inline time_t monotonic_seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

#endif  // SERVER_CLOCK_H
