// The server object: it builds what lives as long as the server (the
// connection table, the worker pool, the mapping cache, the log and the
// listening sockets), runs the event loops on them (the first on this
// thread, each other one on a thread of its own), and takes them down again.
//
// Main thread only.
#ifndef SERVER_WEBSERVER_H
#define SERVER_WEBSERVER_H

#include <atomic>
#include <vector>

#include "http/httpconn.h"
#include "pool/threadpool.h"
#include "server/settings.h"

class Webserver {
  public:
    Webserver(int port, bool linger_on, bool log_on, int log_level, int log_queue_size,
              const server_settings& settings = server_settings{});
    // Ends the pool's threads (each after the task in its hands) before the
    // table they work on goes; open clients' sockets go with the process.
    ~Webserver();
    Webserver(const Webserver&) = delete;
    Webserver& operator=(const Webserver&) = delete;

    bool InitSocket();
    // Runs the loops until SIGTERM or SIGINT; at once when construction
    // failed.
    void Start();

    // True when the server could not be set up (or could not run its loop).
    bool Closed() const { return closed; }
    // Why, in one line; empty while nothing failed.
    const char* StartupError() const { return startup_error_; }

  private:
    bool FailSocketStep(int err, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void DropListenSocket();
    void NoteStartupError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The site build's access log; false, with the reason noted, when it
    // cannot be opened.
    bool OpenAccessLog();

    const server_settings settings;
    int port;
    bool linger_on;
    bool closed;
    PthreadPool<http_conn>* pool;
    http_conn* conn_table;
    // Where files are mapped from, for every loop.
    map_cache* files_;
    // The clients open in every loop, against the one cap.
    std::atomic<int> users_{0};
    int listenfd;
    // Every socket the loop accepts on: `listenfd` alone, or those the
    // settings brought.
    std::vector<int> listeners_;
    char startup_error_[160] = {};
};

#endif  // SERVER_WEBSERVER_H
