// Several instances of the server on one port: the number asked for in
// SERVER_LOOPS, and the supervisor that starts them, relays the operator's
// signals to them, reports readiness once for all, and restarts one that
// crashes. Each instance is a child process running the whole one-loop
// server on the listening sockets it inherits from the supervisor, which
// bound or was passed them once, with a log of its own.
//
// The supervisor is single-threaded and runs on the main thread before any
// other thread exists, so its children are forked from a process of one
// thread.
#ifndef SERVER_SUPERVISOR_H
#define SERVER_SUPERVISOR_H

#include <vector>

#include "server/settings.h"

// The most instances one supervisor starts.
inline constexpr int MAX_LOOPS = 256;

// Reads a SERVER_LOOPS value into `loops`: nullptr (unset) is 1; empty or
// "auto" is the number of CPUs this process may run on; otherwise a decimal
// number from 1 to MAX_LOOPS. False, with `loops` untouched, for anything
// else.
bool parse_loops(const char* value, int* loops);

// The program with `loops` instances (more than one) on `port`; instance i
// serves the listening sockets of `sets[i]`, or of `sets[0]` when there is
// one set for all: 0 after a stop by signal, 1 when an instance
// could not start (its reason on standard error), 3 when an instance kept
// crashing and was given up.
int run_supervisor(int port, const server_settings& settings, int loops,
                   const std::vector<std::vector<int>>& sets);

#endif  // SERVER_SUPERVISOR_H
