// The server's settings in one value: the timeouts, the tick, the client cap
// and the pool's bounds. The defaults are the server's own and are compiled
// in; there is no configuration file. Tests build a server with other values.
#ifndef SERVER_SETTINGS_H
#define SERVER_SETTINGS_H

#include <string>
#include <vector>

class http_profile;

// Entries of the tables indexed by descriptor; also the default client cap.
inline constexpr int MAX_CLIENTS = 65536;
// The most events one epoll_wait returns.
inline constexpr int MAX_EVENTS = 10000;
// Seconds between two SIGALRM, each of which runs the timer list once.
inline constexpr int ALARM_PERIOD = 5;
// The most event loops one process runs.
inline constexpr int MAX_LOOPS = 256;

struct server_settings {
    // Seconds a client may stay silent after its accept.
    int accept_timeout = 25;
    // Seconds a client may stay silent after each read or write of it.
    int active_timeout = 15;
    // However often its bytes arrive, a request must be whole this many
    // seconds after its first byte, or the client is closed like an idle one.
    int request_timeout = 60;
    int tick_period = ALARM_PERIOD;
    // The most clients open at once; never more than MAX_CLIENTS.
    int client_cap = MAX_CLIENTS;
    int pool_min_threads = 3;
    int pool_max_threads = 100;
    int pool_queue_limit = 100;
    // Where the log's dated series is written.
    const char* log_dir = "./log";
    // Listening sockets made before the server (the site build binds or
    // takes them at start, and every loop watches them all); empty: the
    // server binds its own IPv4 socket on its port.
    std::vector<int> listen_fds;
    // Event loops, each a thread of this process, sharing the listening
    // sockets, the connection table, the worker pool and the log.
    int loops = 1;
    // The folder served; empty: the one the server was built with.
    std::string doc_root;
    // Seconds a SIGTERM or SIGINT leaves the clients in flight to finish,
    // no new one accepted; -1 ends the loop after the batch at hand.
    int drain_seconds = -1;
    // For tests alone: loop number `hold_loop` watches the socket
    // `hold_fd`; a byte there is echoed back and then holds the loop's
    // thread until the next byte (or the socket's end), as a loop stuck in
    // a slow call would be. -1: no loop is held.
    int hold_loop = -1;
    int hold_fd = -1;
    // How requests are answered; null: the profile the build starts with.
    const http_profile* profile = nullptr;
};

#endif  // SERVER_SETTINGS_H
