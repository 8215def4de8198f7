// The server object and its event loop.
//
// Everything here runs on the main thread except sig_handler, which may run
// on any thread and only writes one byte. The loop owns the timer list, the
// client-data table and every record that is not in a worker's hands; it
// must never block on anything but epoll_wait and a full task queue.
#include "server/webserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <vector>

#include "check/invariant.h"
#include "logging/log.h"
#include "net/epoll_helpers.h"
#include "server/notify.h"
#include "trace/trace.h"

// The most clients open at once. Only a test build of the server sets a
// lower cap, to reach the refusal without tens of thousands of descriptors.
#ifndef CLIENT_CAP
#define CLIENT_CAP MAX_CLIENTS
#endif

// The signal handler can reach nothing but file-static state.
static int pipefd[2] = {-1, -1};
// Static so that it outlives the loop and deletes what is left at exit.
static time_lst timer_lst;

namespace {

// What the loop knows of each descriptor beyond the two tables. The timer
// callback and timer_handler are free functions, so this is file-static too.
struct loop_tables {
    http_conn* conns = nullptr;
    c_data* clients = nullptr;
    // The batch in which the loop last closed or accepted this descriptor: a
    // later event of the same batch for it is stale.
    unsigned long* touched_in_batch = nullptr;
    // When the first byte of the request being read arrived.
    time_t* request_started = nullptr;
    int count = 0;
    unsigned long batch = 1;
    // Set while tick runs: only then may a timeout meet a record that a
    // worker still holds.
    bool firing = false;
    // Timeouts put off because a worker held the record; retried next tick.
    std::vector<int> deferred;
    // Accepting pauses while the process is out of descriptors.
    int listenfd = -1;
    bool accept_paused = false;
};
loop_tables loop;

// The table and the pool live until the process ends and are never
// released; held here, they stay reachable after the server object is gone.
// Volatile: nothing reads these, and the stores must not be optimised away.
struct {
    http_conn* volatile conn_table = nullptr;
    PthreadPool<http_conn>* volatile pool = nullptr;
    map_cache* volatile maps = nullptr;
} long_lived;

// Zero-filled memory of which the kernel maps only the pages that are
// written: tables indexed by descriptor then cost memory only for the
// descriptors that are used, not for the 65536 that might be.
void* zeroed_pages(size_t bytes) {
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    // A huge page would make the first record written cost two megabytes.
    madvise(pages, bytes, MADV_NOHUGEPAGE);
    return pages;
}

template <class T>
T* zeroed_array(int count) {
    return static_cast<T*>(zeroed_pages(sizeof(T) * static_cast<size_t>(count)));
}

template <class T>
void release_array(T* array, int count) {
    if (array != nullptr) munmap(array, sizeof(T) * static_cast<size_t>(count));
}

bool known_client(int fd) { return loop.conns != nullptr && fd >= 0 && fd < loop.count; }

void resume_accepting() {
    if (loop.accept_paused) {
        loop.accept_paused = false;
        addfd(Webserver::epollfd, loop.listenfd, false);
    }
}

void pause_accepting() {
    if (!loop.accept_paused) {
        loop.accept_paused = true;
        epoll_ctl(Webserver::epollfd, EPOLL_CTL_DEL, loop.listenfd, nullptr);
    }
}

// Closes the record of `fd` once, through the record itself, so the
// descriptor is released exactly once whoever asks first.
void release_client(int fd) {
    loop.conns[fd].close_con();
    loop.touched_in_batch[fd] = loop.batch;
    resume_accepting();
}

// False for an event of a connection closed (or its number re-accepted)
// earlier in this batch: it belongs to a client that is gone. Otherwise a
// client's record is the loop's again from here on.
bool claim_event(int fd) {
    if (fd == pipefd[0] || !known_client(fd)) return true;
    if (loop.touched_in_batch[fd] == loop.batch) return false;
    loop.conns[fd].loop_take_back();
    return true;
}

u_timer* new_timer(int fd, time_t deadline) {
    auto* timer = new u_timer;
    timer->deadline = deadline;
    timer->callback = cb_func;
    timer->client_rec = &loop.clients[fd];
    return timer;
}

}  // namespace

int Webserver::epollfd = -1;

void attach_client_tables(http_conn* conns, c_data* clients, int count) {
    release_array(loop.touched_in_batch, loop.count);
    release_array(loop.request_started, loop.count);
    loop.conns = conns;
    loop.clients = clients;
    loop.count = conns ? count : 0;
    loop.touched_in_batch = conns ? zeroed_array<unsigned long>(count) : nullptr;
    loop.request_started = conns ? zeroed_array<time_t>(count) : nullptr;
    loop.deferred.clear();
}

http_conn* new_conn_table(int count) {
    auto* table = zeroed_array<http_conn>(count);
    // Constructs nothing that is not already zero: the pages stay unmapped.
    for (int i = 0; i < count; ++i) new (&table[i]) http_conn(http_conn::in_zeroed_memory{});
    return table;
}

time_lst& server_timer_list() { return timer_lst; }

void sig_handler(int sig) {
    const int saved_errno = errno;
    const char byte = static_cast<char>(sig);
    send(pipefd[1], &byte, 1, 0);
    errno = saved_errno;
}

void Webserver::addsig(int sig) {
    struct sigaction ac;
    memset(&ac, 0, sizeof ac);
    ac.sa_handler = sig_handler;
    ac.sa_flags = SA_RESTART;
    sigfillset(&ac.sa_mask);
    // The expression's spelling is the failure message.
    // clang-format off
    INVARIANT(sigaction(sig,&ac,NULL)!=-1);
    // clang-format on
}

void Webserver::timer_handler() {
    loop.firing = true;
    timer_lst.tick();
    loop.firing = false;
    // A timeout that met a busy record comes back at the next tick; any
    // activity meanwhile pushes the new deadline back as usual.
    const time_t now = time(nullptr);
    for (int fd : loop.deferred) {
        u_timer* timer = new_timer(fd, now);
        loop.clients[fd].idle_timer = timer;
        timer_lst.add_timer(timer);
    }
    loop.deferred.clear();
    // Descriptors a worker gave back since the pause are only seen here.
    resume_accepting();
    alarm(ALARM_PERIOD);
}

void cb_func(c_data* user_data) {
    INVARIANT(user_data);
    const int fd = user_data->conn_fd;
    // The list deletes this timer as soon as we return.
    user_data->idle_timer = nullptr;
    if (known_client(fd)) {
        http_conn& conn = loop.conns[fd];
        if (loop.firing && conn.m_worker_holds.load(std::memory_order_acquire) > 0) {
            loop.deferred.push_back(fd);
            return;
        }
        // A record a worker already closed: its number may name another
        // file by now, so nothing is closed and nothing reported.
        if (conn.m_fd != fd) return;
        release_client(fd);
    } else {
        epoll_ctl(Webserver::epollfd, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
    }
    TRACE_FMT(FMT_CLOSE_FD, fd);
    TRACE_LINE(TXT_TIMEOUT_CLOSED);
}

Webserver::Webserver(int port_, bool linger_on_, bool log_on, int log_level, int log_queue_size)
    : port(port_),
      linger_on(linger_on_),
      closed(false),
      pool(nullptr),
      conn_table(nullptr),
      listenfd(-1) {
    conn_table = new_conn_table(MAX_CLIENTS);
    long_lived.conn_table = conn_table;
    // Like the pool, never released: a worker may be inside it at exit.
    if (http_conn::m_map_cache == nullptr) http_conn::m_map_cache = new map_cache(MAP_CACHE_BYTES);
    long_lived.maps = http_conn::m_map_cache;
    try {
        pool = new PthreadPool<http_conn>(3, 100, 100);
    } catch (...) {
        TRACE_LINE(TXT_POOL_FAILED);
    }
    long_lived.pool = pool;
    if (log_on && !Log::Instance()->init(log_level, "./log", ".log", log_queue_size)) {
        // Nothing can be logged, so the reason goes to standard error alone.
        const int err = errno;
        NoteStartupError("cannot open the log in ./log: %s", strerror(err));
        closed = true;
        return;
    }

    if (pool == nullptr) {
        // Without workers no request could ever be answered.
        LOG_ERROR("Create thread pool error!");
        NoteStartupError("could not create the worker pool");
        closed = true;
    } else if (!InitSocket()) {
        closed = true;
    }

    if (closed) {
        LOG_ERROR("========== Server init error!==========");
    } else {
        LOG_INFO("========== Server init ==========");
        LOG_INFO("Port:%d,OpenLinger:%s", port, linger_on ? "true" : "false");
        LOG_INFO("LogSys level:%d", log_level);
        LOG_INFO("Thread max num:%d", pool->state->max_threads);
    }
}

void Webserver::NoteStartupError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(startup_error_, sizeof startup_error_, format, args);
    va_end(args);
}

bool Webserver::InitSocket() {
    if (port > 65535 || port < 1024) {
        LOG_ERROR("Port:%d error!", port);
        NoteStartupError("port %d is out of range (1024 to 65535)", port);
        return false;
    }
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));

    struct linger opt_linger = {0, 0};
    if (linger_on) opt_linger = {1, 1};

    listenfd = socket(AF_INET, SOCK_STREAM, 0);
    if (listenfd < 0) {
        const int err = errno;
        LOG_ERROR("Create socket error!");
        return FailSocketStep(err, "cannot create a socket");
    }
    if (setsockopt(listenfd, SOL_SOCKET, SO_LINGER, &opt_linger, sizeof opt_linger) < 0) {
        const int err = errno;
        LOG_ERROR("Init linger error!");
        return FailSocketStep(err, "cannot set SO_LINGER");
    }
    const int optval = 1;
    if (setsockopt(listenfd, SOL_SOCKET, SO_REUSEADDR, &optval, sizeof optval) == -1) {
        const int err = errno;
        LOG_ERROR("set socket setsockopt error!");
        return FailSocketStep(err, "cannot set SO_REUSEADDR");
    }
    if (bind(listenfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        const int err = errno;
        LOG_ERROR("Bind Port:%d error!", port);
        return FailSocketStep(err, "cannot bind port %d", port);
    }
    if (listen(listenfd, LISTEN_BACKLOG) < 0) {
        const int err = errno;
        LOG_ERROR("Listen port:%d error!", port);
        return FailSocketStep(err, "cannot listen on port %d", port);
    }
    LOG_INFO("Server port:%d", port);
    return true;
}

// The common tail of a failed step: the socket, if one was made, goes, and
// the step and the system's reason (errno saved by the caller before it
// logged) become the start-up error. Always false, for the caller to return.
bool Webserver::FailSocketStep(int err, const char* format, ...) {
    if (listenfd >= 0) DropListenSocket();
    char step[sizeof startup_error_];
    va_list args;
    va_start(args, format);
    vsnprintf(step, sizeof step, format, args);
    va_end(args);
    NoteStartupError("%s: %s", step, strerror(err));
    return false;
}

// A socket whose set-up failed is closed and forgotten, so the destructor
// cannot close a number that has been handed to another file since.
void Webserver::DropListenSocket() {
    close(listenfd);
    listenfd = -1;
}

// False when the loop cannot run at all: without an epoll instance or the
// signal pair no event and no SIGTERM would ever be seen.
bool Webserver::SetUpLoop() {
    epollfd = epoll_create(5);
    if (epollfd < 0) {
        const int err = errno;
        NoteStartupError("cannot create the epoll instance: %s", strerror(err));
        return false;
    }
    addfd(epollfd, listenfd, false);
    http_conn::m_epollfd = epollfd;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pipefd) < 0) {
        const int err = errno;
        NoteStartupError("cannot create the signal socket pair: %s", strerror(err));
        return false;
    }
    setnonblocking(pipefd[1]);
    addfd(epollfd, pipefd[0], false);
    addsig(SIGALRM);
    addsig(SIGTERM);
    // All-zero is an empty client-data record, as the loop expects.
    auto* client_table = zeroed_array<c_data>(MAX_CLIENTS);
    attach_client_tables(conn_table, client_table, MAX_CLIENTS);
    loop.listenfd = listenfd;
    return true;
}

void Webserver::Start() {
    // Without a listening socket there is nothing to serve; main reports why.
    if (closed) return;
    LOG_INFO("========== Server start ==========");
    if (!SetUpLoop()) {
        closed = true;
        return;
    }
    // Only now: a manager may send SIGTERM at once, and it must find its handler.
    if (!notify_ready()) std::fprintf(stderr, "server: READY=1 could not be sent\n");
    bool stop = false;
    alarm(ALARM_PERIOD);

    while (!stop) {
        const int n = epoll_wait(epollfd, ready_events, MAX_EVENTS, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            TRACE_LINE(TXT_EPOLL_FAILED);
            break;
        }
        ++loop.batch;
        for (int i = 0; i < n; ++i) {
            const int fd = ready_events[i].data.fd;
            const uint32_t ev = ready_events[i].events;
            if (fd == listenfd) {
                OnAccept(ev);
            } else if (!claim_event(fd)) {
                continue;
            } else if (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                OnHangUp(fd);
            } else if (fd == pipefd[0] && (ev & EPOLLIN)) {
                OnSignalBytes(stop);
            } else if (ev & EPOLLIN) {
                OnReadable(fd);
            } else if (ev & EPOLLOUT) {
                OnWritable(fd);
            } else {
                LOG_ERROR("Unexpected event");
            }
        }
    }
}

void Webserver::OnAccept(uint32_t mask) {
    TRACE_LINE(TXT_LISTEN_EVENT);
    sockaddr_in address;
    socklen_t len = sizeof address;
    // Non-blocking from the start, as the registration would make it anyway.
    const int c = accept4(listenfd, reinterpret_cast<sockaddr*>(&address), &len, SOCK_NONBLOCK);
    if (c < 0) {
        const int err = errno;
        TRACE_LINE(TXT_ACCEPT_FAILED);
        // Out of descriptors the pending client would be reported again at
        // once, forever: stop listening until a descriptor is released.
        if (err == EMFILE || err == ENFILE) pause_accepting();
        return;
    }
    if (http_conn::m_user_count.load(std::memory_order_acquire) > CLIENT_CAP - 1 ||
        c >= MAX_CLIENTS) {
        close(c);
        LOG_WARN("Clients is full!");
        return;
    }
    TRACE_LINE(TXT_ACCEPT_INIT);
    TRACE_VALUE(TXT_EVENT_MASK_PREFIX, mask);

    c_data& client = loop.clients[c];
    // A record that a worker closed leaves its timer behind; the new client
    // must not inherit it.
    if (client.idle_timer != nullptr) {
        timer_lst.del_timer(client.idle_timer);
        client.idle_timer = nullptr;
    }
    loop.touched_in_batch[c] = loop.batch;
    // A worker may have closed this number's last client.
    conn_table[c].loop_take_back();
    conn_table[c].init(c, address);
    TRACE_LINE(TXT_CLIENT_SET_UP);
    LOG_INFO("Client[%d] in!", conn_table[c].GetFd());

    client.peer_addr = address;
    client.conn_fd = c;
    u_timer* timer = new_timer(c, time(nullptr) + ACCEPT_TIMEOUT);
    client.idle_timer = timer;
    timer_lst.add_timer(timer);
}

// The first of the two close steps: the timer's callback releases the
// record, then the timer goes. False when the client had no timer left.
bool Webserver::CloseThroughTimer(int fd) {
    c_data& client = loop.clients[fd];
    u_timer* timer = client.idle_timer;
    if (timer == nullptr) return false;
    timer->callback(&client);
    timer_lst.del_timer(timer);
    client.idle_timer = nullptr;
    return true;
}

void Webserver::CloseClient(int fd) {
    CloseThroughTimer(fd);
    // Already done by the callback when there was a timer; then a no-op.
    release_client(fd);
}

void Webserver::OnHangUp(int fd) {
    TRACE_LINE(TXT_HANGUP_EVENT);
    if (CloseThroughTimer(fd)) TRACE_LINE(TXT_HANGUP_TIMER_GONE);
    LOG_INFO("Client[%d] quit!", fd);
    release_client(fd);
    TRACE_LINE(TXT_HANGUP_CLOSED);
}

// An alarm byte runs the timer list right here, before the next event of
// the batch.
void Webserver::OnSignalBytes(bool& stop) {
    char signals[SIGNAL_BUF_SIZE];
    const ssize_t k = recv(pipefd[0], signals, sizeof signals, 0);
    if (k == -1) {
        LOG_ERROR("Recv Times signals error!");
        return;
    }
    bool timeout = false;
    for (ssize_t i = 0; i < k; ++i) {
        switch (static_cast<signed char>(signals[i])) {
            case SIGALRM:
                timeout = true;
                break;
            case SIGTERM:
                stop = true;
                break;
            default:
                break;
        }
    }
    if (timeout) timer_handler();
}

void Webserver::OnReadable(int fd) {
    u_timer* timer = loop.clients[fd].idle_timer;
    TRACE_LINE(TXT_READABLE_EVENT);
    http_conn& conn = conn_table[fd];
    // Read before the hand-off: afterwards the record is the worker's.
    const bool new_request = conn.m_in_len == 0;
    if (conn.read()) {
        TRACE_LINE(TXT_READ_DONE);
        const time_t now = time(nullptr);
        if (new_request) loop.request_started[fd] = now;
        // Counted before the hand-off, so a timeout can never miss it.
        conn.m_worker_holds.fetch_add(1, std::memory_order_relaxed);
        pool->threadpool_add(&conn);
        if (timer != nullptr) {
            // Never past the request's own bound: a trickle of bytes cannot
            // hold the connection for good. The bound only ever caps a
            // deadline that grows, so the timer still only moves back.
            timer->deadline =
                std::min(now + ACTIVE_TIMEOUT, loop.request_started[fd] + REQUEST_TIMEOUT);
            timer_lst.adiust_timer(timer);
        }
    } else {
        CloseClient(fd);
    }
}

void Webserver::OnWritable(int fd) {
    if (u_timer* timer = loop.clients[fd].idle_timer) {
        timer->deadline = time(nullptr) + ACTIVE_TIMEOUT;
        TRACE_LINE(TXT_ADJUST_TIMER);
        timer_lst.adiust_timer(timer);
    }
    TRACE_LINE(TXT_WRITABLE_EVENT);
    if (!conn_table[fd].write()) CloseClient(fd);
}

Webserver::~Webserver() {
    if (listenfd >= 0) close(listenfd);
    closed = true;
}
