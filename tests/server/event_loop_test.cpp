// The event loop in simulated time, on real sockets, real records and a real
// pool: the three idle bounds, what a fired timer closes and what it must
// leave alone, a descriptor released exactly once, the client cap, and the
// signals the relay turns into bytes.
#include "server/event_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "check/build_profile.h"
#include "server/client_table.h"
#include "server/signal_relay.h"
#include "tests/server/server_process.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;

namespace {

using support::is_open;

// The trace lines the tests expect; the quiet build prints none.
std::string traced(const std::string& text) { return TRACE_ON ? text : ""; }
std::string closed_lines(int fd) {
    return traced("close fd " + std::to_string(fd) + "\nshibai22222\n");
}

// True when the peer of `fd` has closed; bytes it sent are consumed. Waits
// up to `limit` for the end of the stream.
bool peer_closed(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) return false;
        char buf[4096];
        if (recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
}

// Appends to `into` what `fd` has waiting, without blocking; false once the
// peer has closed.
bool take_waiting(int fd, std::string& into) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return true;
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
}

class EventLoopTest : public testing::Test {
  protected:
    static constexpr int kSlots = 1024;

    static time_t FakeClock() { return now_; }

    void SetUp() override {
        now_ = 5000;
        // A tick re-arms the alarm; it must not end the test process.
        signal(SIGALRM, SIG_IGN);
        listenfd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listenfd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listenfd_, 16), 0);
        socklen_t len = sizeof addr;
        getsockname(listenfd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        conns_ = new_conn_table(kSlots);
        // The workers print their start-up lines on their own threads, after
        // the constructor has returned; a worker counted as waiting has
        // printed its last. Until then a worker's line can land between the
        // loop's lines in a test's capture.
        testing::internal::CaptureStdout();
        pool_ = std::make_unique<PthreadPool<http_conn>>(3, 100, 100);
        const bool settled = support::wait_until([this] { return PoolIdle(); });
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(settled) << "the pool's workers did not all reach their wait";
    }

    void Open(const server_settings& settings = server_settings{}) {
        loop_ = std::make_unique<event_loop>(settings, conns_, kSlots, pool_.get(), FakeClock);
        const char* why = "";
        ASSERT_TRUE(loop_->Open(listenfd_, &why)) << why;
    }

    void TearDown() override {
        alarm(0);
        pool_->stop();
        for (int fd = 0; fd < kSlots; ++fd) {
            if (conns_[fd].GetFd() == fd) conns_[fd].close_con();
        }
        for (int fd : peers_) close(fd);
        if (loop_) {
            EXPECT_EQ(loop_->Context().clients(), users_before_);
        }
        loop_.reset();
        pool_.reset();
        release_conn_table(conns_, kSlots);
        close(listenfd_);
    }

    // Runs the loop until `done` holds, a batch at a time, within a bound.
    template <typename F>
    bool RunUntil(F done, std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            loop_->RunOnce(10);
        }
        return true;
    }

    // Every worker back in its wait, so none prints or holds a record.
    bool PoolIdle() {
        const pool_snapshot s = pool_->Snapshot();
        return s.queued == 0 && s.busy_threads == 0 && s.waiting_threads == s.live_threads;
    }

    // A client connected and accepted: its own end and the loop's descriptor.
    struct Client {
        int peer = -1;
        int fd = -1;
    };
    Client Connect() {
        std::set<int> open_before;
        for (int fd = 0; fd < kSlots; ++fd) {
            if (conns_[fd].GetFd() == fd) open_before.insert(fd);
        }
        Client c;
        c.peer = support::connect_loopback(port_);
        peers_.push_back(c.peer);
        testing::internal::CaptureStdout();
        RunUntil([&] {
            for (int fd = 0; fd < kSlots; ++fd) {
                if (conns_[fd].GetFd() == fd && open_before.count(fd) == 0) {
                    c.fd = fd;
                    return true;
                }
            }
            return false;
        });
        testing::internal::GetCapturedStdout();
        return c;
    }

    // What the next tick prints, run at simulated time `at`.
    std::string TickAt(time_t at) {
        EXPECT_TRUE(support::wait_until([this] { return PoolIdle(); }));
        now_ = at;
        testing::internal::CaptureStdout();
        loop_->timer_handler();
        return testing::internal::GetCapturedStdout();
    }

    // Runs the loop until the worker has handled what `peer` sent.
    void Deliver(const Client& c, const std::string& bytes) {
        ASSERT_TRUE(support::send_all(c.peer, bytes));
        testing::internal::CaptureStdout();
        // The read comes first; the worker's re-arm follows.
        const int holds_before = 0;
        RunUntil([&] { return conns_[c.fd].GetFd() != c.fd || conns_[c.fd].m_in_len > 0; }, 2s);
        RunUntil([&] { return PoolIdle() && conns_[c.fd].m_worker_holds.load() == holds_before; });
        loop_->RunOnce(0);
        testing::internal::GetCapturedStdout();
    }

    static inline time_t now_ = 0;
    int listenfd_ = -1;
    int port_ = 0;
    int users_before_ = 0;
    http_conn* conns_ = nullptr;
    std::unique_ptr<PthreadPool<http_conn>> pool_;
    std::unique_ptr<event_loop> loop_;
    std::vector<int> peers_;
};

// Each bound on its own: one second short of it the client stays, at it the
// tick closes the client with its record.
TEST_F(EventLoopTest, EachIdleBoundClosesAClientExactlyWhenItIsReached) {
    struct Case {
        const char* name;
        bool answered_first;  // a whole keep-alive request answered first
        int bound;
    };
    const Case cases[] = {
        {"silent after the accept", false, 25},
        {"silent after a response", true, 15},
    };
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const time_t start = now_;
        const Client client = Connect();
        ASSERT_GE(client.fd, 0);
        if (c.answered_first) {
            ASSERT_TRUE(support::send_all(client.peer, Get("/index.html", true)));
            testing::internal::CaptureStdout();
            std::string answer;
            const bool answered = RunUntil([&] {
                take_waiting(client.peer, answer);
                return answer.find("</html>") != std::string::npos;
            });
            testing::internal::GetCapturedStdout();
            ASSERT_TRUE(answered) << answer;
            EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n");
        }

        EXPECT_EQ(TickAt(start + c.bound - 1), traced("timer tick\n"));
        EXPECT_EQ(conns_[client.fd].GetFd(), client.fd);
        EXPECT_TRUE(is_open(client.fd));
        EXPECT_FALSE(peer_closed(client.peer, 0ms));

        const std::string out = TickAt(start + c.bound);
        EXPECT_EQ(out, traced("timer tick\n") + closed_lines(client.fd));
        EXPECT_EQ(conns_[client.fd].GetFd(), -1);
        EXPECT_EQ(loop_->Client(client.fd).idle_timer, nullptr);
        EXPECT_EQ(loop_->Timers().count(), 0u);
        EXPECT_EQ(loop_->Context().clients(), users_before_);
        EXPECT_TRUE(peer_closed(client.peer, 1s));
        now_ = start + c.bound + 100;
    }
}

// A byte every five seconds would push an idle deadline back for good; the
// request's own bound, 60 s after its first byte, ends it.
TEST_F(EventLoopTest, TrickledRequestIsClosedAMinuteAfterItsFirstByte) {
    Open();
    const Client client = Connect();
    ASSERT_GE(client.fd, 0);
    const time_t first_byte = now_;
    ASSERT_NO_FATAL_FAILURE(Deliver(client, "GET /index.html HTTP/1.1\r\nX-Trickle: "));
    for (time_t at = first_byte + 5; at < first_byte + 60; at += 5) {
        SCOPED_TRACE(at - first_byte);
        EXPECT_EQ(TickAt(at), traced("timer tick\n"));
        ASSERT_FALSE(peer_closed(client.peer, 0ms));
        ASSERT_NO_FATAL_FAILURE(Deliver(client, "a"));
    }
    EXPECT_EQ(TickAt(first_byte + 60), traced("timer tick\n") + closed_lines(client.fd));
    EXPECT_TRUE(peer_closed(client.peer, 1s));
    EXPECT_EQ(conns_[client.fd].GetFd(), -1);
}

// A client whose first bytes come a second after its accept has 15 s from
// them: less than the 25 s that a client accepted just before it still has
// to send its first. The site build's timers close it at its own second; the
// design's list leaves a lowered deadline where it was placed, behind the
// earlier client, and closes both when that one is due.
TEST_F(EventLoopTest, ALoweredDeadlineBehindAnotherClientsFires) {
    Open();
    const time_t start = now_;
    const Client waiting = Connect();
    ASSERT_GE(waiting.fd, 0);
    now_ = start + 1;
    const Client started = Connect();
    ASSERT_GE(started.fd, 0);
    now_ = start + 2;
    ASSERT_NO_FATAL_FAILURE(Deliver(started, "GET /index.html HTTP/1.1\r\n"));

    struct Step {
        time_t at;
        std::vector<int> closed;  // in this order
    };
    const std::vector<Step> steps =
        SITE_PROFILE
            ? std::vector<Step>{{16, {}}, {17, {started.fd}}, {24, {}}, {25, {waiting.fd}}}
            : std::vector<Step>{{16, {}}, {17, {}}, {24, {}}, {25, {waiting.fd, started.fd}}};
    for (const Step& step : steps) {
        SCOPED_TRACE("tick at +" + std::to_string(step.at));
        std::string expected = traced("timer tick\n");
        for (int fd : step.closed) expected += closed_lines(fd);
        EXPECT_EQ(TickAt(start + step.at), expected);
    }
    EXPECT_TRUE(peer_closed(waiting.peer, 1s));
    EXPECT_TRUE(peer_closed(started.peer, 1s));
    EXPECT_EQ(loop_->Timers().count(), 0u);
}

// Spread over 40 s: longer than a client may wait for its first byte, well
// inside the request's bound.
TEST_F(EventLoopTest, RequestSentByteByByteWithinItsBoundIsAnswered) {
    Open();
    const Client client = Connect();
    ASSERT_GE(client.fd, 0);
    const std::string request = Get("/index.html");
    ASSERT_GE(request.size(), 40u);
    const time_t step = 40 / static_cast<time_t>(request.size()) + 1;
    for (size_t i = 0; i + 1 < request.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(Deliver(client, request.substr(i, 1)));
        EXPECT_EQ(TickAt(now_ + step), traced("timer tick\n"));
    }
    ASSERT_TRUE(support::send_all(client.peer, request.substr(request.size() - 1)));
    testing::internal::CaptureStdout();
    std::string answer;
    RunUntil([&] { return !take_waiting(client.peer, answer); });
    testing::internal::GetCapturedStdout();
    const std::string index = support::read_file(std::string(DOC_ROOT_DIR) + "/index.html");
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    ASSERT_GE(answer.size(), index.size());
    EXPECT_EQ(answer.substr(answer.size() - index.size()), index);
}

// A client that pipelines sends each request's first half behind the one
// before it, so the buffer is never empty when its next bytes are read.
class PipeliningLoopTest : public EventLoopTest {
  protected:
    // Skipped once the fixture is whole, so that its tear-down has all it
    // releases.
    void SetUp() override {
        EventLoopTest::SetUp();
        if constexpr (!SITE_PROFILE) {
            GTEST_SKIP() << "the default build discards what a client pipelines";
        }
    }

    // Sends `bytes` at simulated time `at` and runs the loop until `answers`
    // whole answers have come back in all.
    bool SendAndAwait(const Client& c, time_t at, const std::string& bytes, size_t answers) {
        now_ = at;
        if (!support::send_all(c.peer, bytes)) return false;
        testing::internal::CaptureStdout();
        const bool got = RunUntil([&] {
            take_waiting(c.peer, received_);
            return support::count_of(received_, "</html>") >= answers && PoolIdle();
        });
        testing::internal::GetCapturedStdout();
        return got;
    }

    // Sends one more byte of an unfinished request at simulated time `at` and
    // runs the loop until it is read and handled.
    bool Trickle(const Client& c, time_t at) {
        now_ = at;
        const int32_t before = conns_[c.fd].m_in_len;
        if (!support::send_all(c.peer, "X")) return false;
        testing::internal::CaptureStdout();
        const bool read = RunUntil([&] { return conns_[c.fd].m_in_len > before && PoolIdle(); });
        testing::internal::GetCapturedStdout();
        return read;
    }

    std::string received_;
};

// Every ten seconds the rest of one request and the start of the next: each
// request is whole well within its minute, so the connection outlives it.
TEST_F(PipeliningLoopTest, KeptAliveClientThatPipelinesOutlivesTheRequestBound) {
    Open();
    const Client client = Connect();
    ASSERT_GE(client.fd, 0);
    const std::string request = Get("/index.html", true);
    const size_t half = request.size() / 2;
    const time_t start = now_;
    ASSERT_TRUE(SendAndAwait(client, start, request.substr(0, half), 0));
    constexpr int kRounds = 12;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        const time_t at = start + 10 * round;
        ASSERT_TRUE(SendAndAwait(client, at - 5, request.substr(half) + request.substr(0, half),
                                 static_cast<size_t>(round)))
            << received_;
        ASSERT_EQ(TickAt(at), traced("timer tick\n"));
        ASSERT_FALSE(peer_closed(client.peer, 0ms));
        ASSERT_EQ(conns_[client.fd].GetFd(), client.fd);
    }
    EXPECT_EQ(support::count_of(received_, "HTTP/1.1 200 OK\r\n"), static_cast<size_t>(kRounds));
}

// The request left behind an answer and then trickled has its own minute,
// from the first read that goes on with it.
TEST_F(PipeliningLoopTest, TrickledRequestBehindAnAnswerIsClosedAMinuteAfterItsFirstRead) {
    Open();
    const Client client = Connect();
    ASSERT_GE(client.fd, 0);
    const std::string request = Get("/index.html", true);
    const time_t start = now_;
    ASSERT_TRUE(SendAndAwait(client, start, request + "GET /index.html HTTP/1.1\r\n", 1));
    // Its minute ends ten seconds after the connection's first request's
    // would have: a bound still counted from that one closes it early.
    const time_t first_read = start + 10;
    ASSERT_EQ(TickAt(first_read - 5), traced("timer tick\n"));
    for (time_t at = first_read; at < first_read + 60; at += 5) {
        SCOPED_TRACE(at - first_read);
        ASSERT_TRUE(Trickle(client, at));
        ASSERT_EQ(TickAt(at + 5 < first_read + 60 ? at + 5 : at), traced("timer tick\n"));
        ASSERT_FALSE(peer_closed(client.peer, 0ms));
    }
    EXPECT_EQ(TickAt(first_read + 60), traced("timer tick\n") + closed_lines(client.fd));
    EXPECT_TRUE(peer_closed(client.peer, 1s));
    EXPECT_EQ(conns_[client.fd].GetFd(), -1);
}

TEST_F(EventLoopTest, RecordInAWorkersHandsIsClosedOnlyAfterItIsHandedBack) {
    Open();
    const Client client = Connect();
    ASSERT_GE(client.fd, 0);
    // Queued for a worker, as a read would have it.
    conns_[client.fd].loop_hand_to_worker();
    std::string out = TickAt(now_ + 25);
    EXPECT_EQ(out.find("close fd"), std::string::npos) << out;
    EXPECT_EQ(conns_[client.fd].GetFd(), client.fd);
    EXPECT_TRUE(is_open(client.fd));
    // The timeout comes back at the next tick, on a new timer.
    ASSERT_NE(loop_->Client(client.fd).idle_timer, nullptr);
    EXPECT_EQ(loop_->Timers().count(), 1u);

    // Still held at the next tick: put off again.
    out = TickAt(now_ + 5);
    EXPECT_EQ(out.find("close fd"), std::string::npos) << out;
    EXPECT_TRUE(is_open(client.fd));

    // The worker runs it: with nothing to parse it re-arms for input, and
    // that hands the record back.
    testing::internal::CaptureStdout();
    conns_[client.fd].process();
    testing::internal::GetCapturedStdout();
    out = TickAt(now_ + 5);
    EXPECT_EQ(out, traced("timer tick\n") + closed_lines(client.fd));
    EXPECT_EQ(conns_[client.fd].GetFd(), -1);
    EXPECT_EQ(loop_->Timers().count(), 0u);
}

// A hang-up closes the record and drops the timer in one go. The number is
// free again at once, and whatever takes it next survives both a later
// tick and another close of the record.
TEST_F(EventLoopTest, HangUpReleasesTheDescriptorExactlyOnce) {
    Open();
    const Client client = Connect();
    ASSERT_GE(client.fd, 0);
    if constexpr (SITE_PROFILE) {
        // The site build reads on past a half-close: a reset hangs up.
        const linger abort_on_close{1, 0};
        ASSERT_EQ(
            setsockopt(client.peer, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close),
            0);
        close(client.peer);
        peers_.back() = -1;
    } else {
        shutdown(client.peer, SHUT_WR);
    }
    testing::internal::CaptureStdout();
    ASSERT_TRUE(RunUntil([&] { return conns_[client.fd].GetFd() == -1; }));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(traced("数据11111111\n") + closed_lines(client.fd) +
                       traced("gaunbi333333\n关闭\n")),
              std::string::npos)
        << out;
    EXPECT_EQ(loop_->Client(client.fd).idle_timer, nullptr);
    EXPECT_EQ(loop_->Timers().count(), 0u);
    EXPECT_FALSE(is_open(client.fd));

    // Another file takes the number, as any thread's next open may.
    const int null_fd = open("/dev/null", O_RDONLY);
    const int reused = dup2(null_fd, client.fd);
    close(null_fd);
    ASSERT_EQ(reused, client.fd);
    EXPECT_EQ(TickAt(now_ + 1000), "");
    conns_[client.fd].close_con();
    EXPECT_TRUE(is_open(reused));
    close(reused);
}

// The cap is a setting: with room for one client the second is closed at
// once, without a record, and the first is still served.
TEST_F(EventLoopTest, ClientCapRefusesTheClientBeyondIt) {
    server_settings settings;
    settings.client_cap = 1;
    Open(settings);
    const Client first = Connect();
    ASSERT_GE(first.fd, 0);
    const int second = support::connect_loopback(port_);
    peers_.push_back(second);
    testing::internal::CaptureStdout();
    const bool refused = RunUntil([&] { return peer_closed(second, 0ms); });
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(refused);
    EXPECT_EQ(loop_->Context().clients(), users_before_ + 1);
    EXPECT_EQ(conns_[first.fd].GetFd(), first.fd);
    EXPECT_NE(loop_->Client(first.fd).idle_timer, nullptr);
    EXPECT_EQ(loop_->Timers().count(), 1u);
}

TEST_F(EventLoopTest, TimerOfADescriptorOutsideTheTablesDeregistersAndClosesIt) {
    Open();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const int outside = dup2(sv[0], kSlots + 7);
    ASSERT_EQ(outside, kSlots + 7);
    close(sv[0]);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = outside;
    ASSERT_EQ(epoll_ctl(loop_->EpollFd(), EPOLL_CTL_ADD, outside, &ev), 0);

    c_data client{outside, nullptr, loop_.get()};
    testing::internal::CaptureStdout();
    cb_func(&client);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), closed_lines(outside));
    EXPECT_FALSE(is_open(outside));
    close(sv[1]);
}

// Each signal the relay carries, raised in this process and seen by the
// next wait: the two stops end the loop after the batch, the others not.
TEST_F(EventLoopTest, RelayedSignalsStopTheLoopOrNot) {
    struct Case {
        int sig;
        bool stops;
    };
    const Case cases[] = {
        {SIGTERM, true}, {SIGINT, true}, {SIGHUP, false}, {SIGUSR1, false}, {SIGALRM, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        Open();
        signal_relay::addsig(c.sig);
        raise(c.sig);
        testing::internal::CaptureStderr();
        bool went_on = true;
        for (int i = 0; i < 3 && went_on && loop_->StopSignal() == 0; ++i) {
            went_on = loop_->RunOnce(100);
        }
        testing::internal::GetCapturedStderr();
        signal(c.sig, c.sig == SIGALRM ? SIG_IGN : SIG_DFL);
        EXPECT_EQ(went_on, !c.stops);
        EXPECT_EQ(loop_->StopSignal(), c.stops ? c.sig : 0);
        loop_.reset();
    }
}

TEST(TimeoutCallbackDeathTest, NullRecordStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(cb_func(nullptr), "server/event_loop.*cb_func.*user_data");
}

// Loops share the table of records. A number one loop's tables still name
// (its timer, which a worker's close leaves behind) may be another loop's
// client by the time the timer fires, and that client is the other loop's
// alone: the firing closes nothing and reports nothing.
TEST_F(EventLoopTest, ALoopLeavesAloneTheClientAnotherLoopTookOnItsNumber) {
    server_settings settings;
    settings.loops = 2;
    Open(settings);
    const Client first = Connect();
    ASSERT_GE(first.fd, 0);
    // The other loop's descriptors, and the next client's, are made first.
    event_loop other(settings, conns_, kSlots, pool_.get(), FakeClock);
    other.Context().index = 1;
    const char* why = "";
    ASSERT_TRUE(other.Open(listenfd_, &why)) << why;
    const int second_peer = support::connect_loopback(port_);
    peers_.push_back(second_peer);
    testing::internal::CaptureStdout();
    // A worker's close, as after a failed write: the loop keeps the timer.
    conns_[first.fd].close_con();
    // Lower numbers taken, so that the accept gets the one just freed.
    std::vector<int> holes;
    for (int f = open("/dev/null", O_RDONLY); f >= 0; f = open("/dev/null", O_RDONLY)) {
        if (f >= first.fd) {
            close(f);
            break;
        }
        holes.push_back(f);
    }
    for (int round = 0; round < 500 && conns_[first.fd].GetFd() != first.fd; ++round) {
        other.RunOnce(10);
    }
    testing::internal::GetCapturedStdout();
    for (int f : holes) close(f);
    ASSERT_NE(loop_->Client(first.fd).idle_timer, nullptr);
    ASSERT_EQ(conns_[first.fd].GetFd(), first.fd) << "the number was not taken again";
    ASSERT_TRUE(conns_[first.fd].accepted_by(&other.Context()));

    EXPECT_EQ(TickAt(now_ + server_settings{}.accept_timeout), traced("timer tick\n"));
    EXPECT_TRUE(is_open(first.fd));
    EXPECT_EQ(conns_[first.fd].GetFd(), first.fd);
    EXPECT_FALSE(peer_closed(second_peer, 100ms));
    EXPECT_EQ(loop_->Client(first.fd).idle_timer, nullptr);
    // The record points at the other loop, which goes before the fixture.
    testing::internal::CaptureStdout();
    conns_[first.fd].close_con();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(other.Context().clients(), 0);
}

// Each loop has a relay of its own, and a signal reaches every relay that is
// open, so that each loop stops, ticks and reopens by itself; a slot given
// back is taken by the next relay, which is reached as well.
TEST(SignalRelayTest, EverySignalReachesEveryOpenRelay) {
    signal_relay first;
    signal_relay second;
    ASSERT_TRUE(first.Open());
    ASSERT_TRUE(second.Open());
    {
        signal_relay gone;
        ASSERT_TRUE(gone.Open());
    }
    // As the handler runs for a signal; the bytes are in the pairs when it
    // returns.
    sig_handler(SIGHUP);
    sig_handler(SIGTERM);
    for (signal_relay* relay : {&first, &second}) {
        // A relay the handler missed would leave its receive waiting.
        pollfd bytes{relay->ReadEnd(), POLLIN, 0};
        ASSERT_EQ(poll(&bytes, 1, 1000), 1);
        relayed_signals got;
        ASSERT_TRUE(relay->Take(got));
        EXPECT_TRUE(got.reopen);
        EXPECT_EQ(got.stop, SIGTERM);
        EXPECT_FALSE(got.alarm);
    }
    signal_relay later;
    ASSERT_TRUE(later.Open());
    sig_handler(SIGALRM);
    for (signal_relay* relay : {&first, &second, &later}) {
        // A relay the handler missed would leave its receive waiting.
        pollfd bytes{relay->ReadEnd(), POLLIN, 0};
        ASSERT_EQ(poll(&bytes, 1, 1000), 1);
        relayed_signals got;
        ASSERT_TRUE(relay->Take(got));
        EXPECT_TRUE(got.alarm);
        EXPECT_FALSE(got.reopen);
        EXPECT_EQ(got.stop, 0);
    }
}

}  // namespace
