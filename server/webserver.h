// The server object: listening socket, connection table, worker pool, and the
// single-threaded epoll loop that does every accept, read and write.
#ifndef SERVER_WEBSERVER_H
#define SERVER_WEBSERVER_H

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cstddef>

#include "http/httpconn.h"
#include "pool/threadpool.h"
#include "server/timer_list.h"

inline constexpr int MAX_CLIENTS = 65536;
inline constexpr int MAX_EVENTS = 10000;
inline constexpr int ALARM_PERIOD = 5;
// The system's maximum: with a backlog of a few entries, a burst of connects
// overflows the queue and the dropped ones wait for SYN retries of a second
// and more.
inline constexpr int LISTEN_BACKLOG = SOMAXCONN;
// Bytes of served files the workers keep mapped between responses.
inline constexpr size_t MAP_CACHE_BYTES = size_t{32} << 20;
inline constexpr int ACCEPT_TIMEOUT = 25;
inline constexpr int ACTIVE_TIMEOUT = 15;
// However often its bytes arrive, a request must be whole this long after
// its first byte, or the client is closed like an idle one.
inline constexpr int REQUEST_TIMEOUT = 60;
inline constexpr int SIGNAL_BUF_SIZE = 1024;

void sig_handler(int sig);
void cb_func(c_data* user_data);

// Hands the loop's tables to the timer callback, which can reach nothing
// else; `count` entries of each. Start does this itself; tests that drive
// the callback on their own records call it directly.
void attach_client_tables(http_conn* conns, c_data* clients, int count);
// The loop's timer list, for the same tests.
time_lst& server_timer_list();

// `count` closed records in zero-filled memory that the kernel maps only
// where a record is first written; never released. Throws std::bad_alloc
// when there is no address space for it.
http_conn* new_conn_table(int count);

class Webserver {
  public:
    Webserver(int port, bool linger_on, bool log_on, int log_level, int log_queue_size);
    ~Webserver();
    Webserver(const Webserver&) = delete;
    Webserver& operator=(const Webserver&) = delete;

    bool InitSocket();
    void Start();
    static void addsig(int sig);
    static void timer_handler();

    // Why construction failed, in one line; empty while it has not.
    const char* StartupError() const { return startup_error_; }

    static int epollfd;

    int port;
    bool linger_on;
    bool closed;
    PthreadPool<http_conn>* pool;
    http_conn* conn_table;
    int listenfd;
    epoll_event ready_events[MAX_EVENTS];

  private:
    bool FailSocketStep(int err, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void DropListenSocket();
    bool SetUpLoop();
    void OnAccept(uint32_t mask);
    void OnHangUp(int fd);
    void OnSignalBytes(bool& stop);
    void OnReadable(int fd);
    void OnWritable(int fd);
    bool CloseThroughTimer(int fd);
    void CloseClient(int fd);
    void NoteStartupError(const char* format, ...) __attribute__((format(printf, 2, 3)));

    char startup_error_[160] = {};
};

#endif  // SERVER_WEBSERVER_H
