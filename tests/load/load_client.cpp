/*
 * Loads a server over loopback with many connections, driven by one thread and one epoll set, and
 * checks the answers byte by byte or by status and length. Run opens the connections and then
 * pumps events to Handle, which acts on each connection's state. An exchange goes through
 * StartExchange, Send and Receive to Done, which begins the next one or closes and reopens through
 * Finish. Connects over the limits queue in waiting_, and Sweep gives up on those that take too
 * long. With a when_connected hook, no request goes out until Release has seen all first connects
 * settle.
 */
#include "tests/load/load_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

namespace load {

namespace {

using Clock = std::chrono::steady_clock;

// Idle has no socket. Ready is connected but held back until Release. Draining has its whole
// answer and waits for the server to close, so any further byte is an error.
enum class State { Idle, Connecting, Ready, Sending, Receiving, Draining };

// A slot that successive sockets reuse. Its index travels in the epoll data, and methods hold
// references to it, so conns_ must keep its size once Run has set it.
struct Conn {
    int fd = -1;
    State state = State::Idle;
    const Kind* kind = nullptr;
    size_t sent = 0;
    size_t got = 0;
    int exchanges = 0;
    bool answered = false;
    // Match::StatusAndLength: the header as it arrives, where it ends, and
    // the body bytes since.
    std::string head;
    // Zero until the blank line has been seen, then the index of the first body byte.
    size_t head_end = 0;
    size_t body = 0;
    // Start of the connect at first, then of the current exchange; Sweep measures both limits from
    // it.
    Clock::time_point started;
    Clock::time_point connected;
};

// Keeps a reference to the plan, which must outlive the engine.
class Engine {
  public:
    // Pick divides by this sum, so the plan needs at least one kind with a positive weight.
    explicit Engine(const Plan& plan) : plan_(plan), rng_(plan.seed) {
        for (const Kind& k : plan_.kinds) total_weight_ += k.weight;
    }

    Report Run() {
        epfd_ = epoll_create1(EPOLL_CLOEXEC);
        conns_.resize(static_cast<size_t>(plan_.connections));
        begin_ = Clock::now();
        // Has to be set before the first Open, which counts failed connects as settled only while
        // it is true.
        holding_ = static_cast<bool>(plan_.when_connected);
        for (size_t i = 0; i < conns_.size(); ++i) {
            if (!Issuing()) break;
            Open(i);
            // A wait of zero handles just what is ready, so early connections can be served while
            // later ones are still being opened.
            if (plan_.serve_while_opening) Pump(events_, 0);
        }
        // Open counts a failure as settled without calling Release. If all connects failed at
        // once, no event would follow to run the hook.
        Release();
        auto last_sweep = Clock::now();
        // Waiting slots count as active, so the run does not end while connects are still queued.
        while (Active() > 0) {
            FillConnects();
            // The wait is short while connects are queued, because their turn may come through
            // let_in, which raises no event here.
            Pump(events_, waiting_.empty() ? 50 : 1);
            if (Clock::now() - last_sweep > std::chrono::milliseconds(100)) {
                Sweep();
                last_sweep = Clock::now();
            }
        }
        close(epfd_);
        // Release moves begin_ forward, so after a held start the time spent connecting is not
        // part of this.
        report_.seconds = std::chrono::duration<double>(Clock::now() - begin_).count();
        return report_;
    }

  private:
    void Pump(std::vector<epoll_event>& events, int wait_ms) {
        const int n = epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), wait_ms);
        for (int e = 0; e < n; ++e) {
            Handle(static_cast<size_t>(events[e].data.u64), events[e].events);
        }
    }

    // A limit of zero exchanges or zero duration means no such limit. Exchanges already under way
    // are allowed to finish after this turns false.
    bool Issuing() const {
        if (plan_.stop && plan_.stop->load()) return false;
        if (plan_.exchanges > 0 && started_ >= plan_.exchanges) return false;
        if (plan_.duration.count() > 0 && Clock::now() - begin_ >= plan_.duration) return false;
        return true;
    }

    size_t Active() const { return active_ + waiting_.size(); }

    // Connects wait their turn while too many are in flight.
    void Open(size_t i) {
        if (connecting_ >= plan_.connects_in_flight || AheadOfServer()) {
            waiting_.push_back(i);
            return;
        }
        Conn& c = conns_[i];
        // Clears the exchange count and the answered mark as well, since both belong to one
        // connection and not to the slot.
        c = Conn{};
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
            Problem(report_.connect_errors, "socket: " + std::string(strerror(errno)));
            // A slot that fails here is not tried again, but a held start must still count it or
            // Release would wait for it forever.
            if (holding_) ++settled_;
            return;
        }
        // The port is picked at connect, for the whole address pair, so
        // thousands of connections fit on one source address.
        const int one = 1;
        setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr =
            htonl(0x7f000000u + static_cast<uint32_t>(plan_.first_source) +
                  static_cast<uint32_t>(next_source_++ % plan_.source_addresses));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(plan_.port));
        // EINPROGRESS is the normal answer of a non-blocking connect. One that succeeds at once
        // takes the same path, as its socket is reported writable right away.
        if (bind(c.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            (connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
             errno != EINPROGRESS)) {
            Problem(report_.connect_errors, "connect: " + std::string(strerror(errno)));
            close(c.fd);
            c.fd = -1;
            if (holding_) ++settled_;
            return;
        }
        // Counts connects that got under way, including those that fail later.
        ++report_.connections_opened;
        ++active_;
        ++connecting_;
        c.state = State::Connecting;
        c.started = Clock::now();
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u64 = i;
        epoll_ctl(epfd_, EPOLL_CTL_ADD, c.fd, &ev);
    }

    // Holds back new connects while the open sockets exceed the server's own count by
    // let_in_window or more. With a window of 100 and 400 let in, it holds from 500 on. A negative
    // count switches the bound off.
    bool AheadOfServer() {
        if (!plan_.let_in) return false;
        const auto ahead = [&] {
            return let_in_ >= 0 && static_cast<long long>(active_) - let_in_ >= plan_.let_in_window;
        };
        if (!ahead()) return false;
        const auto now = Clock::now();
        // Asks the server at most once in 200 microseconds; in between, the old count stands and
        // the answer stays yes.
        if (now - last_let_in_check_ < std::chrono::microseconds(200)) return true;
        last_let_in_check_ = now;
        let_in_ = plan_.let_in();
        return ahead();
    }

    void FillConnects() {
        if (!waiting_.empty() && !Issuing()) {
            // They would never open; a held start counts them as settled.
            if (holding_) settled_ += waiting_.size();
            waiting_.clear();
            Release();
            return;
        }
        // These are the limits Open checks, so a slot taken off the list is not put straight back.
        while (!waiting_.empty() && connecting_ < plan_.connects_in_flight && !AheadOfServer()) {
            const size_t i = waiting_.back();
            waiting_.pop_back();
            if (Issuing()) Open(i);
        }
    }

    // Undoes exactly what Open counted: connecting_ only if the connect was still pending, active_
    // only if there was a socket. With reopen the slot may hold a new connection on return, so
    // callers must not go on using the old one.
    void Finish(size_t i, bool reopen) {
        Conn& c = conns_[i];
        if (c.state == State::Connecting) --connecting_;
        if (c.fd >= 0) {
            epoll_ctl(epfd_, EPOLL_CTL_DEL, c.fd, nullptr);
            if (plan_.abortive_close) {
                // Lingering for zero seconds makes close send a reset, so the port does not stay
                // in TIME_WAIT.
                const linger hard{1, 0};
                setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            close(c.fd);
            --active_;
        }
        c.fd = -1;
        c.state = State::Idle;
        if (reopen && Issuing()) Open(i);
    }

    // Replaces the events asked for. The set is level-triggered, so data left unread is reported
    // again.
    void Watch(size_t i, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = i;
        epoll_ctl(epfd_, EPOLL_CTL_MOD, conns_[i].fd, &ev);
    }

    // Draws a kind in proportion to its weight. With weights 3 and 1, r is 0 to 3: 0 to 2 take the
    // first kind, and 3 becomes 0 after the subtraction and takes the second.
    const Kind* Pick() {
        int r = static_cast<int>(rng_() % static_cast<uint64_t>(total_weight_));
        for (const Kind& k : plan_.kinds) {
            if (r < k.weight) return &k;
            r -= k.weight;
        }
        return &plan_.kinds.back();
    }

    void StartExchange(size_t i) {
        Conn& c = conns_[i];
        // Closing here, instead of leaving the connection idle, is what lets Active fall to zero
        // and the run end.
        if (!Issuing()) {
            Finish(i, false);
            return;
        }
        ++started_;
        c.kind = Pick();
        c.sent = 0;
        c.got = 0;
        c.head.clear();
        c.head_end = 0;
        c.body = 0;
        c.started = Clock::now();
        c.state = State::Sending;
        // Armed before the first attempt, so that a Send stopped by a full socket buffer is called
        // again. Send may also finish the connection, so nothing may follow it here.
        Watch(i, EPOLLOUT);
        Send(i);
    }

    void Send(size_t i) {
        Conn& c = conns_[i];
        const std::string& req = c.kind->request;
        while (c.sent < req.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE
            // would end the process.
            const ssize_t n = send(c.fd, req.data() + c.sent, req.size() - c.sent, MSG_NOSIGNAL);
            if (n < 0) {
                // c.sent keeps the place, and the next EPOLLOUT resumes from there.
                if (errno == EAGAIN) return;
                // A server may close an oversized request before it is all out.
                if (c.kind->end == End::ServerCloses && c.kind->response.empty()) {
                    Done(i);
                } else {
                    Problem(report_.cut_short, c.kind->name + ": send: " + strerror(errno));
                    Finish(i, true);
                }
                return;
            }
            c.sent += static_cast<size_t>(n);
        }
        // Ends the sending side only; the answer can still be received.
        if (c.kind->half_close) shutdown(c.fd, SHUT_WR);
        // Such a kind is done as soon as the request is out, and no answer is read.
        if (c.kind->end == End::ClientCloses) {
            Done(i);
            return;
        }
        c.state = State::Receiving;
        Watch(i, EPOLLIN | EPOLLRDHUP);
    }

    // The latency runs from the start of the exchange. For kinds the server closes, that includes
    // the wait for the close, since Done is reached from Ended.
    void Done(size_t i) {
        Conn& c = conns_[i];
        ++report_.done;
        ++report_.by_kind[c.kind->name];
        const double ms =
            std::chrono::duration<double, std::milli>(Clock::now() - c.started).count();
        report_.max_latency_ms = std::max(report_.max_latency_ms, ms);
        ++c.exchanges;
        // With per_connection 3 the third exchange raises the count to 3, which is no longer below
        // the limit, so the connection is closed and replaced.
        const bool stays = c.kind->end == End::KeepAlive &&
                           (plan_.per_connection == 0 || c.exchanges < plan_.per_connection);
        if (stays) {
            StartExchange(i);
        } else {
            Finish(i, true);
        }
    }

    // The test of head_end matters for an expected body of zero bytes, which would otherwise look
    // whole before any header had come.
    bool Whole(const Conn& c) const {
        if (c.kind->match == Match::Exact) return c.got == c.kind->response.size();
        return c.head_end > 0 && c.body == static_cast<size_t>(c.kind->body_length);
    }

    // Counts the answer itself. A kept connection goes straight on, while the others have still to
    // see the server close before their exchange is done.
    void Complete(size_t i) {
        Conn& c = conns_[i];
        ++report_.responses_complete;
        if (!c.answered) ++report_.connections_answered;
        c.answered = true;
        if (c.kind->end == End::KeepAlive) {
            Done(i);
            return;
        }
        c.state = State::Draining;
    }

    // Status 200 and the expected Content-Length; the other headers are the
    // server's own.
    static bool HeadFits(const std::string& head, long long length) {
        if (head.compare(0, 13, "HTTP/1.1 200 ") != 0) return false;
        // No valid length, so an answer without the header fails even when the expected body is
        // empty.
        long long content_length = -1;
        size_t line = head.find("\r\n");
        // The caller passes the header with its last line end but without the blank line. Each
        // line therefore has an end to find, and the loop stops at the final one.
        while (line != std::string::npos && line + 2 < head.size()) {
            line += 2;
            const size_t next = head.find("\r\n", line);
            const std::string header = head.substr(line, next - line);
            if (strncasecmp(header.c_str(), "Content-Length:", 15) == 0) {
                content_length = std::atoll(header.c_str() + 15);
            }
            line = next;
        }
        return content_length == length;
    }

    // Takes the k bytes at the start of buffer_ as the next of c's answer;
    // false when they cannot be part of it.
    bool Take(Conn& c, size_t k) {
        if (c.kind->match == Match::Exact) {
            const std::string& want = c.kind->response;
            // The length is compared first, which keeps memcmp within the expected answer.
            if (c.got + k > want.size() || std::memcmp(want.data() + c.got, buffer_, k) != 0) {
                return false;
            }
            c.got += k;
            return true;
        }
        c.got += k;
        if (c.head_end > 0) {
            c.body += k;
        } else {
            c.head.append(buffer_, k);
            const size_t end = c.head.find("\r\n\r\n");
            // A header that has not ended within the size of buffer_ is refused, so c.head cannot
            // grow without bound.
            if (end == std::string::npos) return c.head.size() <= sizeof buffer_;
            if (!HeadFits(c.head.substr(0, end + 2), c.kind->body_length)) return false;
            c.head_end = end + 4;
            // What came after the blank line in the same read is body already: with the blank line
            // ending at byte 100 and 150 bytes held, 50 count.
            c.body = c.head.size() - c.head_end;
        }
        return c.body <= static_cast<size_t>(c.kind->body_length);
    }

    void Receive(size_t i) {
        Conn& c = conns_[i];
        for (;;) {
            const ssize_t n = recv(c.fd, buffer_, sizeof buffer_, 0);
            if (n < 0 && errno == EAGAIN) return;
            if (n <= 0) {
                Ended(i, n < 0 ? std::string(strerror(errno)) : "end of stream");
                return;
            }
            const size_t k = static_cast<size_t>(n);
            // Noted before Take, which may advance c.got even when it refuses the bytes.
            const size_t at = c.got;
            // In Draining the answer was already whole, so extra bytes are wrong whatever they
            // are.
            if (c.state == State::Draining || !Take(c, k)) {
                Problem(report_.wrong, c.kind->name + ": wrong bytes at " + std::to_string(at) +
                                           ": " + std::string(buffer_, std::min<size_t>(k, 80)));
                Finish(i, true);
                return;
            }
            if (Whole(c)) {
                // Read before Complete, which may start another exchange of a different kind in
                // this slot. A kept connection returns at once for that reason; the others read
                // on, to find an end of stream that is already there.
                const bool kept = c.kind->end == End::KeepAlive;
                Complete(i);
                if (kept) return;
            }
        }
    }

    // The server ended the connection.
    void Ended(size_t i, const std::string& how) {
        Conn& c = conns_[i];
        const bool whole = Whole(c);
        // A close is expected after a whole answer, or with AnswerOrNot also before the first
        // byte. For KeepAlive it is a failure, as the client is the one to close.
        const bool fine = (c.kind->end == End::ServerCloses && whole) ||
                          (c.kind->end == End::AnswerOrNot && (whole || c.got == 0));
        const double life =
            std::chrono::duration<double, std::milli>(Clock::now() - c.connected).count();
        // The first life is taken as it is, so the minimum does not start from the report's
        // initial value.
        report_.min_life_ms = lives_++ == 0 ? life : std::min(report_.min_life_ms, life);
        report_.max_life_ms = std::max(report_.max_life_ms, life);
        if (fine) {
            if (whole && c.got > 0) ++report_.server_closes;
            Done(i);
        } else {
            Problem(report_.cut_short, c.kind->name + ": " + how + " after " +
                                           std::to_string(c.got) + " of " +
                                           std::to_string(c.kind->response.size()) + " bytes");
            Finish(i, true);
        }
    }

    void Handle(size_t i, uint32_t events) {
        Conn& c = conns_[i];
        switch (c.state) {
            case State::Connecting: {
                // Writable means only that the connect is over; SO_ERROR tells whether it
                // succeeded.
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) {
                    Problem(report_.connect_errors, "connect: " + std::string(strerror(err)));
                    // During a held start the slot is not reopened, since it is counted as settled
                    // just below and would be counted twice.
                    Finish(i, !holding_);
                    ++settled_;
                    Release();
                    return;
                }
                --connecting_;
                c.state = State::Ready;
                c.connected = Clock::now();
                report_.connect_ms.push_back(
                    std::chrono::duration<double, std::milli>(c.connected - c.started).count());
                if (holding_) {
                    // Watches for a close alone: an idle connected socket is always writable, and
                    // EPOLLOUT would wake the loop without pause.
                    Watch(i, EPOLLRDHUP);
                    ++settled_;
                    Release();
                    return;
                }
                StartExchange(i);
                return;
            }
            case State::Ready:
                // The server closed a connection that has not asked anything.
                Problem(report_.cut_short, "closed before the first request");
                Finish(i, false);
                return;
            case State::Sending:
                if (events & (EPOLLERR | EPOLLHUP)) {
                    Send(i);  // reports the error
                    return;
                }
                Send(i);
                return;
            case State::Receiving:
            case State::Draining:
                Receive(i);
                return;
            case State::Idle:
                return;
        }
    }

    // Once every first connection is made (or has failed), the hook runs and
    // they all start asking.
    void Release() {
        if (!holding_ || settled_ < conns_.size()) return;
        // Cleared first, so the hook runs once and later calls return at once. The clock restarts
        // after the hook, so the plan's duration covers the exchanges and not the connecting.
        holding_ = false;
        plan_.when_connected();
        begin_ = Clock::now();
        for (size_t i = 0; i < conns_.size(); ++i) {
            if (conns_[i].state == State::Ready) StartExchange(i);
        }
    }

    void Sweep() {
        const auto now = Clock::now();
        for (size_t i = 0; i < conns_.size(); ++i) {
            Conn& c = conns_[i];
            if (c.state == State::Connecting && now - c.started > plan_.connect_limit) {
                Problem(report_.connect_errors, "connect: no answer within the limit");
                ++report_.gave_up;
                Finish(i, !holding_);
                ++settled_;
                Release();
                continue;
            }
            // Ready connections have no time limit, as they are waiting for Release and not for
            // the server.
            if (c.state == State::Idle || c.state == State::Connecting || c.state == State::Ready) {
                continue;
            }
            // Covers Draining too, so a server that answers in full but never closes is reported
            // as a timeout.
            if (now - c.started > plan_.exchange_limit) {
                Problem(report_.timeouts, c.kind->name + ": no answer within the limit after " +
                                              std::to_string(c.got) + " bytes");
                ++report_.gave_up;
                Finish(i, true);
            }
        }
    }

    // Raises the given counter of the report and keeps the text of the first problem only,
    // whichever counter it belongs to.
    void Problem(long long& counter, const std::string& what) {
        ++counter;
        if (report_.first_problem.empty()) report_.first_problem = what;
    }

    const Plan& plan_;
    std::mt19937_64 rng_;
    int total_weight_ = 0;
    int epfd_ = -1;
    std::vector<Conn> conns_;
    std::vector<size_t> waiting_;
    // Sockets now open, those still connecting included; queued slots are in waiting_ instead.
    size_t active_ = 0;
    bool holding_ = false;
    long long lives_ = 0;
    long long let_in_ = 0;
    Clock::time_point last_let_in_check_;
    size_t settled_ = 0;
    int connecting_ = 0;
    uint64_t next_source_ = 0;
    long long started_ = 0;
    Clock::time_point begin_;
    Report report_;
    std::vector<epoll_event> events_ = std::vector<epoll_event>(1024);
    char buffer_[1 << 18];
};

}  // namespace

// The engine carries a 256 KiB buffer, which this way lies on the heap and not on the stack.
Report run(const Plan& plan) {
    auto engine = std::make_unique<Engine>(plan);
    return engine->Run();
}

// Builds the text that an exact match compares byte for byte, so header order and spacing count,
// even the missing space after "Content-Type:". A status outside the table makes at() throw.
std::string response(int status, const std::string& body, bool keep_alive) {
    static const std::map<int, std::string> titles = {{200, "OK"},
                                                      {400, "Bad Request"},
                                                      {403, "Forbidden"},
                                                      {404, "Not Found"},
                                                      {500, "Internal Error"}};
    return "HTTP/1.1 " + std::to_string(status) + " " + titles.at(status) +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type:text/html\r\nConnection: " + (keep_alive ? "keep-alive" : "close") +
           "\r\n\r\n" + body;
}

}  // namespace load
