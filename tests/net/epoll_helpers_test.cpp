// The registration helpers against a real epoll instance: the exact masks the
// kernel holds, one-shot versus level-triggered reporting, and closing.
#include "net/epoll_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

using support::epoll_registration;
using support::is_open;

// Each case twice: watching the peer's half-close (the design profile) and
// not (the site profile, which reads on to the end of stream instead).
class EpollHelpersTest : public ::testing::TestWithParam<bool> {
  protected:
    // EPOLLRDHUP, when it is watched.
    static unsigned HalfClose() { return GetParam() ? 0x2000u : 0u; }
    static bool Watch() { return GetParam(); }

    void SetUp() override {
        epfd_ = epoll_create1(0);
        ASSERT_GE(epfd_, 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
    }
    void TearDown() override {
        for (int fd : {sv_[0], sv_[1], epfd_}) {
            if (fd >= 0) close(fd);
        }
    }

    // Events reported within `wait_ms` (0: only what is ready right now).
    std::vector<epoll_event> Wait(int wait_ms) {
        epoll_event events[8];
        const int n = epoll_wait(epfd_, events, 8, wait_ms);
        return std::vector<epoll_event>(events, events + (n > 0 ? n : 0));
    }

    void Send(const char* bytes) {
        ASSERT_EQ(::send(sv_[1], bytes, strlen(bytes), 0), static_cast<ssize_t>(strlen(bytes)));
    }

    int epfd_ = -1;
    int sv_[2] = {-1, -1};
};

TEST_P(EpollHelpersTest, KernelHoldsExactlyTheDocumentedMasks) {
    struct Case {
        const char* name;
        bool one_shot;
        int rearm;  // 0: no modfd
        unsigned mask;
    };
    const Case cases[] = {
        {"addfd level-triggered", false, 0, 0x1 | HalfClose()},
        {"addfd one-shot", true, 0, 0x40000001 | HalfClose()},
        {"modfd input", true, EPOLLIN, 0xC0000001 | HalfClose()},
        {"modfd output", true, EPOLLOUT, 0xC0000004 | HalfClose()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        addfd(epfd_, sv[0], c.one_shot, Watch());
        if (c.rearm != 0) modfd(epfd_, sv[0], c.rearm, Watch());
        const auto reg = epoll_registration(epfd_, sv[0]);
        ASSERT_TRUE(reg.has_value());
        // The kernel adds hang-up and error to every registration itself.
        EXPECT_EQ(reg->events & ~static_cast<unsigned>(EPOLLERR | EPOLLHUP), c.mask)
            << std::hex << reg->events;
        // The data field carries the descriptor itself.
        EXPECT_EQ(reg->data, static_cast<unsigned long long>(sv[0]));
        removefd(epfd_, sv[0]);
        close(sv[1]);
    }
}

TEST_P(EpollHelpersTest, ReportedEventCarriesTheDescriptor) {
    addfd(epfd_, sv_[0], true, Watch());
    Send("x");
    const auto events = Wait(1000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data.fd, sv_[0]);
    EXPECT_EQ(events[0].events, static_cast<uint32_t>(EPOLLIN));
}

TEST_P(EpollHelpersTest, AddfdMakesTheDescriptorNonBlocking) {
    ASSERT_EQ(fcntl(sv_[0], F_GETFL) & O_NONBLOCK, 0);
    addfd(epfd_, sv_[0], false, Watch());
    EXPECT_NE(fcntl(sv_[0], F_GETFL) & O_NONBLOCK, 0);
    char byte;
    EXPECT_EQ(recv(sv_[0], &byte, 1, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_P(EpollHelpersTest, OneShotReportsOnceUntilRearmed) {
    addfd(epfd_, sv_[0], true, Watch());
    Send("a");
    ASSERT_EQ(Wait(1000).size(), 1u);
    // Still unread, and more arrives: a spent registration stays silent.
    Send("b");
    EXPECT_TRUE(Wait(0).empty());
    EXPECT_TRUE(Wait(50).empty());

    modfd(epfd_, sv_[0], EPOLLIN, Watch());
    const auto events = Wait(1000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data.fd, sv_[0]);
}

TEST_P(EpollHelpersTest, LevelTriggeredRepeatsUntilDrained) {
    addfd(epfd_, sv_[0], false, Watch());
    Send("abc");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto events = Wait(1000);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].data.fd, sv_[0]);
    }
    char buf[8];
    ASSERT_EQ(recv(sv_[0], buf, sizeof buf, 0), 3);
    EXPECT_TRUE(Wait(0).empty());
}

TEST_P(EpollHelpersTest, RearmReportsWaitingDataOnceThenNothing) {
    addfd(epfd_, sv_[0], true, Watch());
    Send("a");
    ASSERT_EQ(Wait(1000).size(), 1u);
    // The data was already waiting before the re-arm.
    modfd(epfd_, sv_[0], EPOLLIN, Watch());
    ASSERT_EQ(Wait(1000).size(), 1u);
    EXPECT_TRUE(Wait(0).empty());
    Send("b");
    EXPECT_TRUE(Wait(50).empty());
}

TEST_P(EpollHelpersTest, ArmedForOutputIgnoresInput) {
    addfd(epfd_, sv_[0], true, Watch());
    modfd(epfd_, sv_[0], EPOLLOUT, Watch());
    Send("waiting input");
    const auto events = Wait(1000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].events, static_cast<uint32_t>(EPOLLOUT));
    EXPECT_TRUE(Wait(0).empty());

    modfd(epfd_, sv_[0], EPOLLIN, Watch());
    const auto again = Wait(1000);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].events, static_cast<uint32_t>(EPOLLIN));
}

TEST_P(EpollHelpersTest, PeerHangUpIsReported) {
    addfd(epfd_, sv_[0], true, Watch());
    shutdown(sv_[1], SHUT_WR);
    const auto events = Wait(1000);
    ASSERT_EQ(events.size(), 1u);
    // Unwatched, the end of stream is input, to be read.
    EXPECT_EQ(events[0].events & EPOLLRDHUP, HalfClose());
    EXPECT_NE(events[0].events & EPOLLIN, 0u);
}

TEST_P(EpollHelpersTest, HalfCloseLeavesAnOutputRegistrationQuietWhenUnwatched) {
    addfd(epfd_, sv_[0], true, Watch());
    ASSERT_EQ(Wait(0).size(), 0u);
    shutdown(sv_[1], SHUT_WR);
    ASSERT_EQ(Wait(1000).size(), 1u);
    // A response still going out: the socket is writable, and only then
    // reported; a re-arm for output while the send buffer is full must stay
    // silent when unwatched, or it would report the half-close forever.
    int size = 4096;
    ASSERT_EQ(setsockopt(sv_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    const std::string chunk(4096, 'o');
    while (::send(sv_[0], chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
    modfd(epfd_, sv_[0], EPOLLOUT, Watch());
    const auto events = Wait(50);
    EXPECT_EQ(events.size(), Watch() ? 1u : 0u);
    for (const epoll_event& e : events) EXPECT_EQ(e.events, static_cast<uint32_t>(EPOLLRDHUP));
}

TEST_P(EpollHelpersTest, SetnonblockingReturnsThePreviousFlags) {
    const int before = setnonblocking(sv_[0]);
    EXPECT_EQ(before & O_NONBLOCK, 0);
    EXPECT_EQ(before, fcntl(sv_[0], F_GETFL) & ~O_NONBLOCK);
    // Already non-blocking: it stays so, and the flags returned say so.
    const int again = setnonblocking(sv_[0]);
    EXPECT_NE(again & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(sv_[0], F_GETFL) & O_NONBLOCK, 0);
}

TEST_P(EpollHelpersTest, RemovefdDeregistersAndCloses) {
    addfd(epfd_, sv_[0], false, Watch());
    ASSERT_TRUE(epoll_registration(epfd_, sv_[0]).has_value());
    const int fd = sv_[0];
    removefd(epfd_, fd);
    sv_[0] = -1;
    EXPECT_FALSE(is_open(fd));
    EXPECT_FALSE(epoll_registration(epfd_, fd).has_value());
}

TEST_P(EpollHelpersTest, RemovefdClosesAnUnregisteredDescriptor) {
    const int fd = sv_[0];
    removefd(epfd_, fd);
    sv_[0] = -1;
    EXPECT_FALSE(is_open(fd));
}

TEST_P(EpollHelpersTest, CallsOnClosedOrUnregisteredDescriptorsHaveNoEffect) {
    const int fd = sv_[0];
    close(fd);
    sv_[0] = -1;
    addfd(epfd_, fd, true, Watch());
    EXPECT_FALSE(epoll_registration(epfd_, fd).has_value());
    // A re-arm of something never registered registers nothing.
    modfd(epfd_, sv_[1], EPOLLIN, Watch());
    EXPECT_FALSE(epoll_registration(epfd_, sv_[1]).has_value());
    EXPECT_TRUE(is_open(sv_[1]));
}

INSTANTIATE_TEST_SUITE_P(HalfClose, EpollHelpersTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "Watched" : "Unwatched";
                         });

}  // namespace
