// Running the server as a program: the command line and environment, the
// process set-up, the run and its exit status.
#ifndef SERVER_RUN_H
#define SERVER_RUN_H

#include "server/settings.h"

// The whole program for `argc`/`argv` with `settings`: 0 after a stop by
// signal (or a settings check that found nothing wrong), 1 when the server
// could not start (the reason on standard error), 2 without a port
// argument.
int run_server(int argc, char** argv, const server_settings& settings);

// One server on `port` until its stop: 0, or 1 when it could not start.
int serve(int port, const server_settings& settings);

#endif  // SERVER_RUN_H
