// The event loop: one wait after another, each ready descriptor sent to one
// handler, the timer list run at each tick. Loop thread only, except that
// workers hand records back through their one-shot re-arm.
#include "server/event_loop.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "check/invariant.h"
#include "logging/log.h"
#include "net/epoll_helpers.h"
#include "trace/trace.h"

namespace {
// The site profile's access line is the operator's line; a client coming
// and going is only worth seeing when debugging there.
int connection_line_level(const loop_context& loop) { return loop.profile->chatter_level(1); }
// The site profile holds thousands of idle clients: its timers cost the
// same per accept and per re-arm however many there are.
timer_kind loop_timer_kind(const server_settings& settings) {
    return profile_or_built_in(settings.profile).wheel_timers() ? timer_kind::wheel
                                                                : timer_kind::sorted_list;
}

// Kept files take descriptors that clients would otherwise have: at most an
// eighth of what the process may open.
size_t open_files_bound() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return open_files::DEFAULT_ENTRIES;
    }
    return std::min<size_t>(open_files::DEFAULT_ENTRIES, limit.rlim_cur / 8);
}
}  // namespace

void cb_func(c_data* user_data) {
    INVARIANT(user_data);
    user_data->owner->OnTimeout(user_data->conn_fd);
}

event_loop::event_loop(const server_settings& settings, http_conn* conns, int count,
                       PthreadPool<http_conn>* pool, clock_reader clock)
    : settings_(settings),
      pool_(pool),
      tables_(conns, count),
      timers_(loop_timer_kind(settings), clock),
      ready_events_(MAX_EVENTS),
      files_(open_files_bound()) {
    http_conn::use_profile(context_, profile_or_built_in(settings_.profile));
    context_.client_cap = settings_.client_cap;
    if (!settings_.doc_root.empty()) context_.doc_root = settings_.doc_root.c_str();
}

event_loop::~event_loop() {
    if (epollfd_ >= 0) close(epollfd_);
}

bool event_loop::Open(const std::vector<int>& listenfds, const char** why) {
    epollfd_ = epoll_create(5);
    if (epollfd_ < 0) {
        *why = "cannot create the epoll instance";
        return false;
    }
    listenfds_ = listenfds;
    WatchListeners();
    context_.epollfd = epollfd_;
    if (!relay_.Open()) {
        *why = "cannot create the signal socket pair";
        return false;
    }
    addfd(epollfd_, relay_.ReadEnd(), false, context_.profile->watches_half_close());
    if (settings_.hold_fd >= 0 && settings_.hold_loop == context_.index) {
        hold_fd_ = settings_.hold_fd;
        // Level-triggered and left blocking: the hold waits on it.
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = hold_fd_;
        epoll_ctl(epollfd_, EPOLL_CTL_ADD, hold_fd_, &event);
    }
    return true;
}

void event_loop::WatchListeners() {
    for (int fd : listenfds_) {
        // One loop watches its listeners as it always has.
        if (settings_.loops > 1) {
            add_shared_listener(epollfd_, fd);
        } else {
            addfd(epollfd_, fd, false, context_.profile->watches_half_close());
        }
    }
}

// The kernel offers a connection on a shared listener to the first loop in
// its queue that waits, or is being woken, so a loop that took one would
// take most of a burst while the others sleep. So it leaves the queue for
// one wait (a short one, should no client of its own wake it), and joins it
// again at the back: the next connection goes to the next loop that waits.
//
// In a burst every loop is busy and the connections wait in the listener,
// where each loop, back from a wait, would take one in turn whatever it
// holds already; a loop far ahead of its share of the clients rests on,
// for a few milliseconds at most, and leaves the burst to the others.
void event_loop::RestListener(int listenfd) {
    epoll_ctl(epollfd_, EPOLL_CTL_DEL, listenfd, nullptr);
    if (resting_.empty()) rest_began_ = std::chrono::steady_clock::now();
    resting_.push_back(listenfd);
}

bool event_loop::AheadOfItsShare() const {
    const int share = (context_.clients() + settings_.loops - 1) / settings_.loops;
    // Twice the share: were every loop short of it stuck, the loops that
    // serve hold the clients of fewer loops, and only with half the loops
    // or more stuck would they ever rest on.
    return context_.open_here.load(std::memory_order_relaxed) > 2 * share + 1;
}

void event_loop::EndRest() {
    if (resting_.empty()) return;
    if (!accept_paused_ && AheadOfItsShare() &&
        std::chrono::steady_clock::now() - rest_began_ < LONGEST_REST) {
        return;
    }
    // A pause (or a drain) watches nothing; its end watches every listener.
    if (!accept_paused_) {
        for (int fd : resting_) rewatch_shared_listener(epollfd_, fd);
    }
    resting_.clear();
}

// Holds the loop thread as a slow call would: the test sends a byte, reads
// it back to know that the loop is held, connects as it pleases, and lets
// go with another byte.
void event_loop::OnTestHold() {
    char byte = 0;
    if (recv(hold_fd_, &byte, 1, 0) != 1) {
        epoll_ctl(epollfd_, EPOLL_CTL_DEL, hold_fd_, nullptr);
        hold_fd_ = -1;
        return;
    }
    if (send(hold_fd_, &byte, 1, MSG_NOSIGNAL) != 1) return;
    pollfd until{hold_fd_, POLLIN, 0};
    while (poll(&until, 1, -1) < 0 && errno == EINTR) {
    }
    if (recv(hold_fd_, &byte, 1, MSG_DONTWAIT) != 1) {
        epoll_ctl(epollfd_, EPOLL_CTL_DEL, hold_fd_, nullptr);
        hold_fd_ = -1;
    }
}

bool event_loop::RunOnce(int timeout_ms) {
    const loop_open_files_scope files_scope(&files_);
    const int n = epoll_wait(epollfd_, ready_events_.data(), MAX_EVENTS, timeout_ms);
    if (n < 0) {
        if (errno == EINTR) return true;
        TRACE_LINE(TXT_EPOLL_FAILED);
        return false;
    }
    ++batch_;
    EndRest();
    for (int i = 0; i < n; ++i) {
        const int fd = ready_events_[i].data.fd;
        const uint32_t ev = ready_events_[i].events;
        if (IsListener(fd)) {
            OnAccept(fd, ev);
        } else if (IsHold(fd)) {
            OnTestHold();
        } else if (!ClaimEvent(fd)) {
            continue;
        } else if (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
            // Only the default build registers EPOLLRDHUP: the site build's
            // half-closed clients come to OnReadable, which reads to the end.
            OnHangUp(fd);
        } else if (fd == relay_.ReadEnd() && (ev & EPOLLIN)) {
            OnSignalBytes();
        } else if (ev & EPOLLIN) {
            OnReadable(fd);
        } else if (ev & EPOLLOUT) {
            OnWritable(fd);
        } else {
            LOG_ERROR("Unexpected event");
        }
    }
    // A stop ends the loop only after the whole batch.
    if (stop_signal_ == 0) return true;
    if (!draining_) return false;
    CloseIdleClients();
    return !DrainDone();
}

bool event_loop::IsListener(int fd) const {
    return std::find(listenfds_.begin(), listenfds_.end(), fd) != listenfds_.end();
}

// False for an event of a connection closed (or its number re-accepted)
// earlier in this batch, or closed by a worker and accepted since by
// another loop: it belongs to a client that is gone. Otherwise a client's
// record is the loop's again from here on.
bool event_loop::ClaimEvent(int fd) {
    if (fd == relay_.ReadEnd() || !tables_.Has(fd)) return true;
    if (tables_.TouchedInBatch(fd) == batch_) return false;
    http_conn& conn = tables_.Conn(fd);
    // One loop meets a record that a worker closed after the wait, and its
    // handler finds it closed, as it always has. Where loops share the
    // table, another loop may be taking the number by now: it is skipped.
    if (!conn.accepted_by(&context_) && (settings_.loops > 1 || !conn.accepted_by(nullptr))) {
        return false;
    }
    conn.loop_take_back();
    return true;
}

void event_loop::OnAccept(int listenfd, uint32_t mask) {
    TRACE_LINE(TXT_LISTEN_EVENT);
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    // Non-blocking from the start, as the registration would make it anyway.
    const int c = accept4(listenfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK);
    if (c < 0) {
        const int err = errno;
        TRACE_LINE(TXT_ACCEPT_FAILED);
        // Out of descriptors the pending client would be reported again at
        // once, forever: stop listening until a descriptor is released.
        if (err == EMFILE || err == ENFILE) PauseAccepting();
        return;
    }
    if (settings_.loops > 1) RestListener(listenfd);
    if (context_.clients() > context_.client_cap - 1 || !tables_.Has(c)) {
        close(c);
        LOG_WARN("Clients is full!");
        return;
    }
    TRACE_LINE(TXT_ACCEPT_INIT);
    TRACE_VALUE(TXT_EVENT_MASK_PREFIX, mask);
    // The record keeps an IPv4 peer; an IPv6 one keeps its port alone.
    sockaddr_in address{};
    if (peer.ss_family == AF_INET) {
        std::memcpy(&address, &peer, sizeof address);
    } else {
        address.sin_port = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port;
    }
    highest_client_ = std::max(highest_client_, c);

    // A record that a worker closed leaves its timer behind; the new client
    // must not inherit it.
    DropTimer(c);
    tables_.TouchedInBatch(c) = batch_;
    http_conn& conn = tables_.Conn(c);
    // A worker may have closed this number's last client.
    conn.loop_take_back();
    conn.init(c, address, &context_);
    ++accepted_;
    TRACE_LINE(TXT_CLIENT_SET_UP);
    LOG_AT(connection_line_level(context_), "Client[%d] in!", conn.GetFd());

    c_data& client = tables_.Client(c);
    client.conn_fd = c;
    client.owner = this;
    client.idle_timer = NewTimer(c, timers_.now() + settings_.accept_timeout);
    timers_.add_timer(client.idle_timer);
}

u_timer* event_loop::NewTimer(int fd, time_t deadline) {
    auto* timer = new u_timer;
    timer->deadline = deadline;
    timer->callback = cb_func;
    timer->client_rec = &tables_.Client(fd);
    return timer;
}

// False when the client had no timer left.
bool event_loop::DropTimer(int fd) {
    c_data& client = tables_.Client(fd);
    if (client.idle_timer == nullptr) return false;
    timers_.del_timer(client.idle_timer);
    client.idle_timer = nullptr;
    return true;
}

// Closes the record of `fd` once, through the record itself, so the
// descriptor is released exactly once whoever asks first. Once closed, the
// number may be another loop's client at once: only this loop's is closed.
void event_loop::ReleaseClient(int fd) {
    http_conn& conn = tables_.Conn(fd);
    if (conn.accepted_by(&context_)) conn.close_con();
    tables_.TouchedInBatch(fd) = batch_;
    ResumeAccepting();
}

void event_loop::ResumeAccepting() {
    // A drain never accepts again.
    if (accept_paused_ && !draining_) {
        accept_paused_ = false;
        WatchListeners();
    }
}

void event_loop::PauseAccepting() {
    if (!accept_paused_) {
        accept_paused_ = true;
        for (int fd : listenfds_) epoll_ctl(epollfd_, EPOLL_CTL_DEL, fd, nullptr);
    }
}

// Connections that queue from here on are left in the listening sockets:
// a service manager's socket keeps them for the next start, which accepts
// them; a socket of this process resets them at its exit.
void event_loop::BeginDrain() {
    PauseAccepting();
    draining_ = true;
    drain_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(settings_.drain_seconds);
    context_.closing_all.store(true, std::memory_order_relaxed);
    CloseIdleClients();
}

// A kept-alive client between requests is ended at once with a FIN: it
// has nothing in flight. One whose next request is already in the socket
// is left to be answered, with Connection: close. A request that arrives
// only now crosses the FIN and is read away: its client sees the end of a
// kept-alive connection before any byte of an answer, and sends it again
// on a new one. A client accepted whose first request has not come yet is
// waited for, not idle: it connected to send one, and is answered.
void event_loop::CloseIdleClients() {
    for (int fd = 0; fd <= highest_client_; ++fd) {
        if (!tables_.Has(fd) || tables_.Client(fd).idle_timer == nullptr) continue;
        http_conn& conn = tables_.Conn(fd);
        // A record a worker holds is the worker's until it is handed back.
        if (conn.m_worker_holds.load(std::memory_order_acquire) > 0) continue;
        if (!conn.accepted_by(&context_)) continue;
        conn.loop_take_back();
        if (conn.m_fd != fd || !conn.between_requests()) continue;
        int waiting = 0;
        if (ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) continue;
        // Its own close, or the drain's bound, ends the record.
        if (conn.end_between_requests()) continue;
        LOG_AT(connection_line_level(context_), "Client[%d] quit!", fd);
        ReleaseClient(fd);
        DropTimer(fd);
    }
}

bool event_loop::DrainDone() const {
    // The count is every loop's: the loops of a process end their drains
    // together.
    return context_.clients() <= 0 || std::chrono::steady_clock::now() >= drain_until_;
}

// A close by the loop itself (a failed read, a failed or final write). A
// client that still had its timer is reported as a timed-out one is, which
// is what the console has always shown for these closes.
void event_loop::CloseClient(int fd) {
    // A record a worker closed already is not reported again.
    const http_conn& conn = tables_.Conn(fd);
    const bool report =
        tables_.Client(fd).idle_timer != nullptr && conn.accepted_by(&context_) && conn.m_fd == fd;
    ReleaseClient(fd);
    if (report) {
        TRACE_FMT(FMT_CLOSE_FD, fd);
        TRACE_LINE(TXT_TIMEOUT_CLOSED);
    }
    DropTimer(fd);
}

void event_loop::OnTimeout(int fd) {
    if (!tables_.Has(fd)) {
        epoll_ctl(epollfd_, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
    } else {
        // The list deletes this timer as soon as we return.
        tables_.Client(fd).idle_timer = nullptr;
        http_conn& conn = tables_.Conn(fd);
        if (firing_ && conn.m_worker_holds.load(std::memory_order_acquire) > 0) {
            deferred_.push_back(fd);
            return;
        }
        // A record a worker already closed: its number may name another
        // file by now, or another loop's client, so nothing is closed and
        // nothing reported.
        if (!conn.accepted_by(&context_) || conn.m_fd != fd) return;
        ReleaseClient(fd);
    }
    TRACE_FMT(FMT_CLOSE_FD, fd);
    TRACE_LINE(TXT_TIMEOUT_CLOSED);
}

void event_loop::OnHangUp(int fd) {
    TRACE_LINE(TXT_HANGUP_EVENT);
    // The record goes first, as it always has: its quit line comes before
    // the loop's own.
    if (tables_.Client(fd).idle_timer != nullptr) {
        CloseClient(fd);
        TRACE_LINE(TXT_HANGUP_TIMER_GONE);
    }
    LOG_AT(connection_line_level(context_), "Client[%d] quit!", fd);
    ReleaseClient(fd);
    TRACE_LINE(TXT_HANGUP_CLOSED);
}

// An alarm byte runs the timer list right here, before the next event of
// the batch.
void event_loop::OnSignalBytes() {
    relayed_signals got;
    if (!relay_.Take(got)) {
        LOG_ERROR("Recv Times signals error!");
        return;
    }
    if (got.stop != 0) {
        stop_signal_ = got.stop;
        if (settings_.drain_seconds > 0 && !draining_) BeginDrain();
    }
    // Quietly: Reopen reports its own trouble once on standard error. The
    // log is the process's: the first loop reopens it for all.
    if (got.reopen && context_.index == 0) Log::Instance()->Reopen();
    if (got.alarm) timer_handler();
}

void event_loop::timer_handler() {
    firing_ = true;
    timers_.tick();
    firing_ = false;
    // A timeout that met a busy record comes back at the next tick; any
    // activity meanwhile pushes the new deadline back as usual.
    const time_t now = timers_.now();
    for (int fd : deferred_) {
        u_timer* timer = NewTimer(fd, now);
        tables_.Client(fd).idle_timer = timer;
        timers_.add_timer(timer);
    }
    deferred_.clear();
    // Descriptors a worker gave back since the pause are only seen here.
    ResumeAccepting();
    alarm(static_cast<unsigned>(settings_.tick_period));
}

void event_loop::OnReadable(int fd) {
    u_timer* timer = tables_.Client(fd).idle_timer;
    TRACE_LINE(TXT_READABLE_EVENT);
    http_conn& conn = tables_.Conn(fd);
    // Read before the hand-off: afterwards the record is the worker's. A
    // request begins with the first byte in an empty buffer, or with bytes a
    // pipelining client sent behind the last answered request.
    const bool new_request = conn.m_in_len == 0 || conn.m_carried_request;
    conn.m_carried_request = false;
    if (conn.read()) {
        TRACE_LINE(TXT_READ_DONE);
        const time_t now = timers_.now();
        if (new_request) tables_.RequestStarted(fd) = now;
        if (context_.profile->completes_on_loop()) {
            // First: the answer may close the client, and its timer with it.
            PushDeadlineBack(timer, fd, now);
            CompleteOnLoop(fd);
            return;
        }
        // Counted before the hand-off, so a timeout can never miss it.
        conn.m_worker_holds.fetch_add(1, std::memory_order_relaxed);
        pool_->threadpool_add(&conn);
        PushDeadlineBack(timer, fd, now);
    } else {
        CloseClient(fd);
    }
}

void event_loop::PushDeadlineBack(u_timer* timer, int fd, time_t now) {
    if (timer == nullptr) return;
    // Never past the request's own bound: a trickle of bytes cannot hold
    // the connection for good. The bound only ever caps a deadline that
    // grows, so the timer still only moves back.
    timer->deadline = std::min(now + settings_.active_timeout,
                               tables_.RequestStarted(fd) + settings_.request_timeout);
    timers_.adiust_timer(timer);
}

void event_loop::CompleteOnLoop(int fd) {
    http_conn& conn = tables_.Conn(fd);
    http_conn::loop_step step = conn.loop_serve();
    if (step == http_conn::loop_step::to_worker) {
        // Counted before the hand-off, so a timeout can never miss it.
        conn.loop_hand_to_worker();
        if (pool_->threadpool_try_add(&conn)) return;
        // No worker will see it: the loop still holds the record.
        conn.m_worker_holds.fetch_sub(1, std::memory_order_relaxed);
        step = conn.loop_serve_refused();
    }
    if (step == http_conn::loop_step::close) CloseClient(fd);
}

void event_loop::OnWritable(int fd) {
    if (u_timer* timer = tables_.Client(fd).idle_timer) {
        timer->deadline = timers_.now() + settings_.active_timeout;
        TRACE_LINE(TXT_ADJUST_TIMER);
        timers_.adiust_timer(timer);
    }
    TRACE_LINE(TXT_WRITABLE_EVENT);
    if (!tables_.Conn(fd).write()) CloseClient(fd);
}
