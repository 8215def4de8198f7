// Opening, resetting and closing a connection record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/conn_fixture.h"
#include "tests/http/syscall_seams.h"

namespace conn_test {
namespace {

class LifecycleTest : public ConnTest {
  protected:
    void TearDown() override {
        seams::Reset();
        ConnTest::TearDown();
    }
};

bool AllZero(const char* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

TEST_F(LifecycleTest, InitPrintsItsTraceLinesInOrder) {
    const std::string fd = std::to_string(fd_);
    EXPECT_EQ(trace_, IfTraced("iniiiiiiiissssss" + fd +
                               "\niniiiiiiiissssss\niniddddddddddddd\niniaaaaaaaaaaaaaaaa\n"
                               "iniiiiiiiissssss\niniiiiiiiissssss\n"));
}

TEST_F(LifecycleTest, InitRegistersOneShotInputAndMakesTheSocketNonBlocking) {
    EXPECT_EQ(conn_->m_fd, fd_);
    EXPECT_EQ(conn_->GetFd(), fd_);
    EXPECT_EQ(Armed(epfd_, fd_), 0x40000001u | WATCHED_HALF_CLOSE);
    EXPECT_NE(fcntl(fd_, F_GETFL) & O_NONBLOCK, 0);
    int reuse = 0;
    socklen_t len = sizeof reuse;
    ASSERT_EQ(getsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
    EXPECT_EQ(reuse, 1);
}

TEST_F(LifecycleTest, PeerAddressIsKeptAsAccepted) {
    EXPECT_STREQ(conn_->GetIP(), "10.1.2.3");
    EXPECT_EQ(conn_->GetPort(), 50000);
    const sockaddr_in expected = Peer("10.1.2.3", 50000);
    EXPECT_EQ(std::memcmp(&conn_->GetPeer(), &expected, sizeof expected), 0);
}

TEST_F(LifecycleTest, InAndQuitLinesCarryTheSameClientAndTheCurrentCount) {
    // The site profile logs these lines below the default level.
    UseDesignProfile();
    const std::string before = LogText();
    const int users = loop_.clients();
    Open(Peer("192.168.7.9", 50000));
    const std::string fd = std::to_string(fd_);
    EXPECT_EQ(loop_.clients(), users);  // one closed, one opened
    std::string added = LogText().substr(before.size());
    EXPECT_NE(added.find("[info] : Client[" + fd +
                         "](192.168.7.9:50000) in, userCount:" + std::to_string(users) + "\n"),
              std::string::npos)
        << added;

    conn_->close_con();
    added = LogText().substr(before.size());
    EXPECT_NE(added.find("[info] : Client[" + fd + "](192.168.7.9:50000) quit, UserCount:" +
                         std::to_string(users - 1) + "\n"),
              std::string::npos)
        << added;
    EXPECT_EQ(loop_.clients(), users - 1);
}

TEST_F(LifecycleTest, CloseTwiceClosesOnceCountsOnceLogsOnce) {
    const int users = loop_.clients();
    const std::string before = LogText();
    conn_->close_con();
    EXPECT_EQ(conn_->m_fd, -1);
    EXPECT_FALSE(is_open(fd_));
    EXPECT_FALSE(Armed(epfd_, fd_).has_value());
    // The peer sees the end of the stream.
    EXPECT_EQ(support::recv_for(client_, 1s), "");

    // The number goes to another file, which the second close must spare.
    const int reused = open("/dev/null", O_RDONLY);
    ASSERT_EQ(reused, fd_);
    conn_->close_con();
    EXPECT_TRUE(is_open(reused));
    close(reused);
    EXPECT_EQ(loop_.clients(), users - 1);
    EXPECT_EQ(support::count_of(LogText().substr(before.size()), " quit, UserCount:"), 1u);
}

TEST_F(LifecycleTest, CountStaysExactWhenThreadsOpenAndCloseAtOnce) {
    // The loop opens and closes while workers close: no change may be lost.
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    const int users = loop_.clients();
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this] {
            auto record = std::make_unique<http_conn>();
            for (int i = 0; i < kRounds; ++i) {
                int sv[2];
                if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
                record->init(sv[0], Peer("127.0.0.1", 40000), &loop_);
                record->close_con();
                close(sv[1]);
            }
        });
    }
    for (auto& th : threads) th.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(loop_.clients(), users);
    EXPECT_EQ(support::count_of(LogText(), "(127.0.0.1:40000) quit, UserCount:"),
              static_cast<size_t>(kThreads * kRounds));
}

TEST_F(LifecycleTest, NeverUsedRecordIsClosed) {
    http_conn fresh;
    const int users = loop_.clients();
    EXPECT_EQ(fresh.m_fd, -1);
    EXPECT_EQ(fresh.m_map, nullptr);
    EXPECT_EQ(fresh.m_worker_holds.load(), 0);
    fresh.close_con();
    EXPECT_EQ(loop_.clients(), users);
}

TEST_F(LifecycleTest, RecordIsReleasedBeforeItsDescriptorIsClosed) {
    if (!seams::EPOLL_SEAM_REACHED) GTEST_SKIP() << "the epoll helpers bypass the seam here";
    // A response in progress still holds its file.
    MakeFile(Root("page"), std::string(100, 'p'));
    Feed("GET /page HTTP/1.1\r\nHost: h\r\n\r\n");
    testing::internal::CaptureStdout();
    // A socket that takes nothing yet: the response stays unsent, whether
    // the record sends at once (the site build) or the loop does.
    seams::ScriptWritev(fd_, {seams::WOULD_BLOCK});
    conn_->process();
    seams::Reset();
    testing::internal::GetCapturedStdout();
    ASSERT_NE(conn_->m_map, nullptr);

    const int users = loop_.clients();
    bool seen = false;
    int fd_then = 0;
    char* map_then = nullptr;
    int users_then = 0;
    bool loop_let_go = false;
    // The moment removefd starts, any loop may accept a new client on this
    // number: by then the record must be finished with, and no longer its
    // loop's.
    seams::OnEpollCtl([&](int op, int fd) {
        if (op == EPOLL_CTL_DEL && fd == fd_ && !seen) {
            seen = true;
            fd_then = conn_->m_fd;
            map_then = conn_->m_map;
            users_then = loop_.clients();
            loop_let_go = !conn_->accepted_by(&loop_) && conn_->accepted_by(nullptr);
        }
    });
    conn_->close_con();
    seams::Reset();
    ASSERT_TRUE(seen);
    EXPECT_EQ(fd_then, -1);
    EXPECT_EQ(map_then, nullptr);
    EXPECT_EQ(users_then, users - 1);
    EXPECT_TRUE(loop_let_go);
    EXPECT_FALSE(is_open(fd_));
}

TEST_F(LifecycleTest, CloseReleasesAMappingOfAnUnfinishedResponse) {
    const std::string path = Root("held.html");
    MakeFile(path, std::string(5000, 'h'));
    Feed("GET /held.html HTTP/1.1\r\nHost: h\r\n\r\n");
    testing::internal::CaptureStdout();
    // A socket that takes nothing yet: the response stays unsent, whether
    // the record sends at once (the site build) or the loop does.
    seams::ScriptWritev(fd_, {seams::WOULD_BLOCK});
    conn_->process();
    seams::Reset();
    testing::internal::GetCapturedStdout();
    ASSERT_NE(conn_->m_map, nullptr);
    EXPECT_TRUE(Mapped(path));
    // The descriptor went at once; only the mapping holds the file.
    EXPECT_FALSE(HeldOpen(path));

    conn_->close_con();
    EXPECT_EQ(conn_->m_map, nullptr);
    EXPECT_FALSE(Mapped(path));
}

TEST_F(LifecycleTest, ResetKeepsSocketAndPeerAndClearsEverythingElse) {
    // A response half sent leaves every part of the record in use.
    MakeFile(Root("x"), "eleven byte");
    Feed("GET /x HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n");
    // Before the processing: the site build's record sends at once, then
    // the loop's write() resumes; elsewhere the loop's write() does both.
    seams::ScriptWritev(fd_, {5, seams::WOULD_BLOCK, seams::WOULD_BLOCK});
    testing::internal::CaptureStdout();
    conn_->process();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(conn_->write());
    seams::Reset();
    const request_parser& request = conn_->GetRequest();
    const response_vector& out = conn_->GetVector();
    ASSERT_EQ(out.m_sent, 5);
    ASSERT_GT(out.m_pending, 0);
    ASSERT_EQ(out.m_vec_count, 2);
    ASSERT_EQ(conn_->GetStat().st_size, 11);
    ASSERT_NE(conn_->GetHead().m_out_len, 0);
    // The site build's path was the worker's buffer, and is let go of as
    // soon as the answer is built; the design's stays in the record.
    if constexpr (SITE_PROFILE) {
        ASSERT_STREQ(conn_->GetPath(), "");
    } else {
        ASSERT_NE(conn_->GetPath()[0], '\0');
    }
    ASSERT_NE(request.m_host_field, nullptr);
    ASSERT_TRUE(request.m_keep_alive);
    ASSERT_EQ(request.m_stage, STAGE_HEADERS);
    // Reset without sending the rest: the mapping is the caller's to let go.
    conn_->unmap();

    conn_->init();
    EXPECT_EQ(conn_->m_fd, fd_);
    EXPECT_STREQ(conn_->GetIP(), "10.1.2.3");
    EXPECT_EQ(conn_->GetPort(), 50000);
    EXPECT_TRUE(AllZero(conn_->GetInput(), http_conn::INBUF_SIZE));
    EXPECT_TRUE(AllZero(conn_->GetHead().m_outbuf, http_conn::OUTBUF_SIZE));
    EXPECT_STREQ(conn_->GetPath(), "");
    if constexpr (!SITE_PROFILE) {
        EXPECT_TRUE(AllZero(conn_->GetPath(), http_conn::PATH_SIZE));
    }
    EXPECT_EQ(conn_->m_map, nullptr);
    EXPECT_EQ(request.m_stage, STAGE_REQUEST_LINE);
    EXPECT_EQ(request.m_verb, VERB_GET);
    EXPECT_FALSE(request.m_keep_alive);
    EXPECT_EQ(request.m_target, nullptr);
    EXPECT_EQ(request.m_proto, nullptr);
    EXPECT_EQ(request.m_host_field, nullptr);
    EXPECT_EQ(request.m_body_len, 0);
    EXPECT_EQ(conn_->m_in_len, 0);
    EXPECT_EQ(request.m_scan_pos, 0);
    EXPECT_EQ(request.m_line_begin, 0);
    EXPECT_EQ(conn_->GetHead().m_out_len, 0);
    EXPECT_EQ(out.m_pending, 0);
    EXPECT_EQ(out.m_sent, 0);
    EXPECT_EQ(out.m_vec_count, 0);
    EXPECT_EQ(conn_->GetStat().st_size, 0);
    EXPECT_TRUE(AllZero(reinterpret_cast<const char*>(out.m_vec), sizeof out.m_vec));
}

// The hold count drops only after the worker's last touch of the record:
// the re-arm, or the close when no response can be built.
TEST_F(LifecycleTest, WorkerHoldIsHandedBackOnlyAfterTheLastTouch) {
    if (!seams::EPOLL_SEAM_REACHED) GTEST_SKIP() << "the epoll helpers bypass the seam here";
    struct Case {
        const char* name;
        const char* request;
        bool no_room_for_a_page;  // the error page cannot be built: closed
        int holds_before;         // 0: process ran without a hand-off
        int last_touch;           // the epoll operation that hands the record back
    };
    const Case cases[] = {
        {"incomplete, re-armed for input", "GET /x HTTP/1.1\r\n", false, 1, EPOLL_CTL_MOD},
        {"answered, re-armed for output", "GET /x HTTP/1.1\r\n\r\n", false, 1, EPOLL_CTL_MOD},
        {"no page can be built, closed", "POST /x HTTP/1.1\r\n\r\n", true, 1, EPOLL_CTL_DEL},
        {"no hand-off raised the count", "GET /x HTTP/1.1\r\n", false, 0, EPOLL_CTL_MOD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The site build's pages are its own: the design's cannot be made too long.
        if (SITE_PROFILE && c.no_room_for_a_page) continue;
        Open();
        Feed(c.request);
        // An error page too long for the head's buffer.
        const std::string too_long(2000, 'p');
        const char* const saved = error_400_form;
        if (c.no_room_for_a_page) error_400_form = too_long.c_str();
        for (int i = 0; i < c.holds_before; ++i) conn_->loop_hand_to_worker();
        int holds_at_last_touch = -1;
        seams::OnEpollCtl([&](int op, int fd) {
            if (op == c.last_touch && fd == fd_) holds_at_last_touch = conn_->m_worker_holds.load();
        });
        testing::internal::CaptureStdout();
        conn_->process();
        testing::internal::GetCapturedStdout();
        seams::Reset();
        error_400_form = saved;
        EXPECT_EQ(holds_at_last_touch, c.holds_before);
        EXPECT_EQ(conn_->m_worker_holds.load(), 0);
        EXPECT_EQ(conn_->m_fd == -1, c.no_room_for_a_page);
    }
}

// A record is given only a profile its buffers hold: the site build's
// record holds either, the default build's the design's alone, and a
// profile it cannot hold stops the process before any client is served.
TEST(ProfileChoiceTest, ARecordTakesOnlyAProfileItsBuffersHold) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Every build's record holds the design's: its record tests, and its
    // fuzz targets of the design's bytes, run on either.
    EXPECT_LE(design_profile().buffer_size(), http_conn::INBUF_SIZE);
    for (const http_profile* profile : {&design_profile(), &site_profile()}) {
        SCOPED_TRACE(profile->name());
        const bool holds = profile->buffer_size() <= http_conn::INBUF_SIZE &&
                           profile->path_size() <= static_cast<size_t>(http_conn::PATH_SIZE);
        loop_context loop;
        if (holds) {
            http_conn::use_profile(loop, *profile);
            EXPECT_EQ(loop.profile, profile);
        } else {
            EXPECT_DEATH(http_conn::use_profile(loop, *profile), "http/httpconn.cpp.*use_profile");
            EXPECT_NE(loop.profile, profile);
        }
    }
}

}  // namespace
}  // namespace conn_test
