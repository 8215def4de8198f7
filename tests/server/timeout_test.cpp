// The loop's timeout path on real records: what a fired timer closes, what it
// must leave alone, and that a descriptor is released exactly once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "server/webserver.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;

namespace {

using support::is_open;

// Puts one end of a Unix socket pair into a real http_conn and c_data, both indexed by the
// descriptor number, while the test keeps the other end as the peer. Tests hang a timer on the
// list behind server_timer_list() and run Webserver::timer_handler, or call cb_func directly. They
// judge the result by descriptor state, user count, list head and captured output. The epoll
// descriptors, client tables, user count and timer list are shared state that outlives a fixture,
// so TearDown detaches the tables before freeing them, and a test has to remove a timer that has
// not fired.
class TimeoutTest : public ::testing::Test {
  protected:
    static constexpr int kSlots = 1024;

    void SetUp() override {
        // timer_handler re-arms the alarm; it must not end the test process.
        signal(SIGALRM, SIG_IGN);
        epfd_ = epoll_create1(0);
        Webserver::epollfd = epfd_;
        http_conn::m_epollfd = epfd_;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        fd_ = sv_[0];
        ASSERT_LT(fd_, kSlots);
        conns_ = new http_conn[kSlots];
        clients_ = new c_data[kSlots]();
        attach_client_tables(conns_, clients_, kSlots);
        // Read before init, so that tests can check that opening and closing one connection brings
        // the count back to where it started.
        users_before_ = http_conn::m_user_count.load();
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        conns_[fd_].init(fd_, peer);
        clients_[fd_].conn_fd = fd_;
    }

    void TearDown() override {
        // Cancels the alarm that timer_handler armed, so none is left pending for a later test.
        alarm(0);
        attach_client_tables(nullptr, nullptr, 0);
        // A record that is already closed holds -1 and is skipped. sv_[0] gets no close of its own
        // below because the record owns that descriptor.
        if (conns_[fd_].m_fd == fd_) conns_[fd_].close_con();
        delete[] conns_;
        delete[] clients_;
        close(sv_[1]);
        close(epfd_);
    }

    void AddTimer(time_t deadline) {
        auto* timer = new u_timer;
        timer->deadline = deadline;
        timer->callback = cb_func;
        timer->client_rec = &clients_[fd_];
        // Record and timer point at each other: the callback is handed the record, and the tests
        // find the timer through it.
        clients_[fd_].idle_timer = timer;
        server_timer_list().add_timer(timer);
    }

    std::string Tick() {
        testing::internal::CaptureStdout();
        Webserver::timer_handler();
        return testing::internal::GetCapturedStdout();
    }

    int epfd_ = -1;
    int sv_[2] = {-1, -1};
    int fd_ = -1;
    int users_before_ = 0;
    http_conn* conns_ = nullptr;
    c_data* clients_ = nullptr;
};

TEST_F(TimeoutTest, ExpiredIdleClientIsClosedWithItsRecord) {
    AddTimer(time(nullptr) - 1);
    const std::string out = Tick();

    EXPECT_NE(out.find("timer tick\n"), std::string::npos) << out;
    EXPECT_NE(out.find("close fd " + std::to_string(fd_) + "\nshibai22222\n"), std::string::npos)
        << out;
    EXPECT_EQ(conns_[fd_].m_fd, -1);
    EXPECT_EQ(http_conn::m_user_count.load(), users_before_);
    EXPECT_EQ(clients_[fd_].idle_timer, nullptr);
    EXPECT_EQ(server_timer_list().first, nullptr);
    // The peer sees the end of the stream.
    EXPECT_EQ(support::recv_for(sv_[1], 1s), "");
}

TEST_F(TimeoutTest, TimerNotYetDueLeavesClientAlone) {
    AddTimer(time(nullptr) + 60);
    const std::string out = Tick();
    // Comparing the whole output, rather than searching it, also rules out a close line.
    EXPECT_EQ(out, "timer tick\n");
    EXPECT_EQ(conns_[fd_].m_fd, fd_);
    EXPECT_TRUE(is_open(fd_));
    EXPECT_EQ(server_timer_list().first, clients_[fd_].idle_timer);
    // Left on the shared list, the timer would keep a client_rec pointing into the clients_ array
    // that TearDown deletes.
    server_timer_list().del_timer(clients_[fd_].idle_timer);
    clients_[fd_].idle_timer = nullptr;
}

TEST_F(TimeoutTest, RecordInAWorkersHandsIsClosedOnlyAfterItIsHandedBack) {
    // Plays a worker that is busy with the record; no thread is started.
    conns_[fd_].m_worker_holds.store(1);
    AddTimer(time(nullptr) - 1);
    std::string out = Tick();

    EXPECT_EQ(out.find("close fd"), std::string::npos) << out;
    EXPECT_EQ(conns_[fd_].m_fd, fd_);
    EXPECT_TRUE(is_open(fd_));
    // The timeout comes back at the next tick, on a new timer.
    ASSERT_NE(clients_[fd_].idle_timer, nullptr);
    EXPECT_EQ(server_timer_list().first, clients_[fd_].idle_timer);

    // Still held at the next tick: put off again.
    out = Tick();
    EXPECT_EQ(out.find("close fd"), std::string::npos) << out;
    EXPECT_TRUE(is_open(fd_));

    conns_[fd_].m_worker_holds.store(0);
    out = Tick();
    EXPECT_NE(out.find("close fd " + std::to_string(fd_) + "\n"), std::string::npos) << out;
    EXPECT_EQ(conns_[fd_].m_fd, -1);
    EXPECT_EQ(server_timer_list().first, nullptr);
}

TEST_F(TimeoutTest, LoopClosePathReleasesTheDescriptorExactlyOnce) {
    // The loop runs the timer's callback, then closes the record. Between the
    // two, the number may be handed to another file, which must survive.
    AddTimer(time(nullptr) + 60);
    // Kept in a local because a closed record ends with a null idle_timer, while del_timer still
    // needs the pointer.
    u_timer* timer = clients_[fd_].idle_timer;
    testing::internal::CaptureStdout();
    timer->callback(&clients_[fd_]);
    const std::string out = testing::internal::GetCapturedStdout();
    server_timer_list().del_timer(timer);
    EXPECT_NE(out.find("close fd " + std::to_string(fd_)), std::string::npos);
    EXPECT_FALSE(is_open(fd_));

    const int reused = open("/dev/null", O_RDONLY);
    ASSERT_EQ(reused, fd_) << "the lowest free number is taken first";
    // The record must know that its descriptor is gone: closing by number here would hit
    // /dev/null, and lowering the count again would leave it one below users_before_.
    conns_[fd_].close_con();
    EXPECT_TRUE(is_open(reused));
    EXPECT_EQ(http_conn::m_user_count.load(), users_before_);
    close(reused);
}

TEST(TimeoutCallbackTest, FakeClientWithoutTablesIsDeregisteredAndClosed) {
    attach_client_tables(nullptr, nullptr, 0);
    const int ep = epoll_create1(0);
    Webserver::epollfd = ep;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = sv[0];
    // Registered first, so that the callback has a real epoll entry to remove.
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, sv[0], &ev), 0);

    c_data client{};
    client.conn_fd = sv[0];
    testing::internal::CaptureStdout();
    cb_func(&client);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "close fd " + std::to_string(sv[0]) + "\nshibai22222\n");
    EXPECT_FALSE(is_open(sv[0]));
    close(sv[1]);
    close(ep);
}

TEST(TimeoutCallbackDeathTest, NullRecordStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern wants the source file, the function and the argument name, in that order, in
    // what the dying process writes to stderr.
    EXPECT_DEATH(cb_func(nullptr), "server/webserver.*cb_func.*user_data");
}

}  // namespace
