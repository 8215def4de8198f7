// The event loop: what the loop holds (its context with the epoll instance,
// the signal relay, the tables indexed by descriptor and the timer list) and
// the dispatch of every ready descriptor to its handler. Several loops may
// run in one process, one thread each, over one table of records.
//
// Only the loop thread enters it. It must never block on anything but
// epoll_wait and, in the default build, a full task queue, and never take a
// lock a worker holds while it processes a record. The site build answers
// most requests on this thread and never waits for the queue.
#ifndef SERVER_EVENT_LOOP_H
#define SERVER_EVENT_LOOP_H

#include <sys/epoll.h>

#include <chrono>
#include <ctime>
#include <vector>

#include "http/httpconn.h"
#include "http/open_files.h"
#include "pool/threadpool.h"
#include "server/client_table.h"
#include "server/clock.h"
#include "server/settings.h"
#include "server/signal_relay.h"
#include "server/timer_list.h"
#include "server/timer_set.h"

// The timer's callback: the client of `user_data` has been idle too long.
void cb_func(c_data* user_data);

class event_loop {
  public:
    // The records and the pool stay the caller's. Throws std::bad_alloc when
    // the tables do not fit.
    event_loop(const server_settings& settings, http_conn* conns, int count,
               PthreadPool<http_conn>* pool, clock_reader clock = monotonic_seconds);
    ~event_loop();
    event_loop(const event_loop&) = delete;
    event_loop& operator=(const event_loop&) = delete;

    // Creates the epoll instance and the signal pair and registers them and
    // the listening sockets (shared with the other loops when the settings
    // give several); false, with errno and the failed step in `why`,
    // when the loop cannot run. Signal handlers are installed by the caller.
    bool Open(const std::vector<int>& listenfds, const char** why);
    bool Open(int listenfd, const char** why) { return Open(std::vector<int>{listenfd}, why); }
    // One wait of at most `timeout_ms` (-1: no limit) and its whole batch.
    // False once a stop signal has been handled (and, with a drain bound,
    // the clients in flight are gone or the bound has passed) or the wait
    // failed.
    bool RunOnce(int timeout_ms);
    // The wait RunOnce should be given: no limit, or while draining a short
    // one, as a worker's close of the last client sends the loop no event.
    // A loop whose listener rests waits briefly, and watches it again after
    // the wait.
    int WaitLimitMs() const {
        if (draining_) return DRAIN_POLL_MS;
        return resting_.empty() ? -1 : REST_MS;
    }
    // The signal that ended the loop (SIGTERM or SIGINT), 0 while none did.
    int StopSignal() const { return stop_signal_; }

    // The tick: fires the due timers and re-arms the alarm.
    void timer_handler();
    // What a fired timer does with the client of `fd`.
    void OnTimeout(int fd);

    int EpollFd() const { return epollfd_; }
    // What the loop's records read of it. Its owner may set the index, the
    // shared client count and the caches before Open.
    loop_context& Context() { return context_; }
    // Clients this loop accepted since it opened.
    unsigned long Accepted() const { return accepted_; }
    timer_set& Timers() { return timers_; }
    const c_data& Client(int fd) { return tables_.Client(fd); }

  private:
    static constexpr int DRAIN_POLL_MS = 50;
    static constexpr int REST_MS = 1;
    // The longest a loop ahead of its share stays out of a listener's queue:
    // should every other loop be stuck, a connection waits this long more.
    static constexpr auto LONGEST_REST = std::chrono::milliseconds(5);

    bool ClaimEvent(int fd);
    bool IsListener(int fd) const;
    void OnAccept(int listenfd, uint32_t mask);
    void BeginDrain();
    void CloseIdleClients();
    bool DrainDone() const;
    void OnHangUp(int fd);
    void OnSignalBytes();
    void OnReadable(int fd);
    // Site build: the request just read, answered on this thread unless it
    // needs a worker and the pool's queue has room.
    void CompleteOnLoop(int fd);
    void PushDeadlineBack(u_timer* timer, int fd, time_t now);
    void OnWritable(int fd);
    void CloseClient(int fd);
    bool DropTimer(int fd);
    void ReleaseClient(int fd);
    void PauseAccepting();
    void ResumeAccepting();
    u_timer* NewTimer(int fd, time_t deadline);
    void WatchListeners();
    void RestListener(int listenfd);
    void EndRest();
    bool AheadOfItsShare() const;
    bool IsHold(int fd) const { return fd == hold_fd_; }
    void OnTestHold();

    const server_settings settings_;
    PthreadPool<http_conn>* pool_;
    client_table tables_;
    timer_set timers_;
    signal_relay relay_;
    loop_context context_;
    int epollfd_ = -1;
    // The test's hold socket when this loop is the one to be held, else -1.
    int hold_fd_ = -1;
    unsigned long accepted_ = 0;
    std::vector<int> listenfds_;
    // The highest descriptor a client was accepted on: a drain looks no
    // further for idle clients.
    int highest_client_ = -1;
    // Set at the stop signal when the settings give a drain bound.
    bool draining_ = false;
    std::chrono::steady_clock::time_point drain_until_;
    int stop_signal_ = 0;
    // Counts batches; an event whose descriptor was closed or accepted in
    // the current one is stale.
    unsigned long batch_ = 1;
    // Set while the list fires: only then may a timeout meet a record that
    // a worker still holds.
    bool firing_ = false;
    // Timeouts put off because a worker held the record; retried next tick.
    std::vector<int> deferred_;
    // Accepting pauses while the process is out of descriptors.
    bool accept_paused_ = false;
    // Shared listeners this loop took a connection from and does not watch
    // until its next wait has returned.
    std::vector<int> resting_;
    std::chrono::steady_clock::time_point rest_began_;
    std::vector<epoll_event> ready_events_;
    // The site build's files resolved on this thread; the records reach it
    // through loop_open_files() while a batch runs.
    open_files files_;
};

#endif  // SERVER_EVENT_LOOP_H
