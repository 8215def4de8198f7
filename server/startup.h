// The settings a start reads from its command line and environment, read and
// checked once in the main process before any loop or log exists, so that a
// reason is printed once whatever the number of loops. The default build
// reads the port as it always has; the site build reads it strictly and adds
// the root, the addresses, the drain bound and the loop count. Main thread
// only.
#ifndef SERVER_STARTUP_H
#define SERVER_STARTUP_H

#include <sys/socket.h>

#include <string>
#include <vector>

#include "http/profile.h"

// One address to listen on, as bind takes it.
struct listen_address {
    sockaddr_storage addr;
    socklen_t len;
    // The IPv6 half of "every address": left out, with a note, on a machine
    // without IPv6.
    bool optional;
};

struct startup_settings {
    int port = 0;
    // `server --check PORT`: read, report and exit; nothing bound or logged.
    bool check_only = false;
    int loops = 1;
    // Empty: every IPv4 and IPv6 address on `port`.
    std::vector<listen_address> addresses;
    // Empty: the root the server was built with.
    std::string root;
    // Seconds a stop waits for the clients in flight; -1 ends the loop after
    // the batch at hand, as the default build always has.
    int drain_seconds = -1;
    // The tests' hold of one loop (server_settings::hold_loop).
    int hold_loop = -1;
    int hold_fd = -1;
    // How requests are answered: the profile of the start-up reader the
    // build names.
    const http_profile* profile = nullptr;
};

// Reads `argv` and the environment into `out`. -1 when the server is to
// start; otherwise the exit status, the reasons already on standard error.
int read_startup(int argc, char** argv, startup_settings* out);

// The listening sockets of a site build's start, which every loop watches:
// the sockets a service manager passed (LISTEN_PID/LISTEN_FDS, whose
// variables are unset once read), or else one bound afresh to each of
// `start`'s addresses. False, the reason on standard error, when one cannot
// be had.
bool open_site_listeners(const startup_settings& start, std::vector<int>* fds);

#endif  // SERVER_STARTUP_H
