// Receiving request bytes: the record's own read() on a real socket, what it
// logs, and what becomes of bytes behind an answered request.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/http/conn_fixture.h"

namespace conn_test {
namespace {

class ReadTest : public TwoFileTest {};

TEST_F(ReadTest, ReadStopsAtAFullBufferAndReportsTheEnd) {
    UseDesignProfile();
    const std::string before = LogText();
    Send(std::string(3000, 'x'));
    // 2048 bytes fit; the next receive asks for none and reads as a close.
    EXPECT_FALSE(conn_->read());
    EXPECT_EQ(conn_->m_in_len, design_profile().buffer_size());
    EXPECT_FALSE(conn_->read());
    const std::string added = LogText().substr(before.size());
    EXPECT_NE(added.find("[info] : Client [" + std::to_string(fd_) + "] read sussess\n"),
              std::string::npos);
    EXPECT_NE(added.find("[warn] : Client [" + std::to_string(fd_) + "] close\n"),
              std::string::npos);
}

TEST_F(ReadTest, ReadLogsTheEndOfTheAvailableBytesAtErrorLevel) {
    UseDesignProfile();
    const std::string before = LogText();
    EXPECT_TRUE(Feed("GET /a HTTP/1.1\r\n"));
    EXPECT_EQ(conn_->m_in_len, 17);
    EXPECT_EQ(std::string(conn_->GetInput()), "GET /a HTTP/1.1\r\n");
    const std::string fd = std::to_string(fd_);
    const std::string added = LogText().substr(before.size());
    const size_t got = added.find("[info] : Client [" + fd + "] read sussess\n");
    const size_t end = added.find("[error]: Client [" + fd + "] Do not have data!\n");
    ASSERT_NE(got, std::string::npos) << added;
    ASSERT_NE(end, std::string::npos) << added;
    EXPECT_LT(got, end);
    // Nothing more to read at all: still an ordinary end.
    EXPECT_TRUE(conn_->read());
    EXPECT_EQ(conn_->m_in_len, 17);
}

TEST_F(ReadTest, ReadReportsAPeerThatClosed) {
    Send("GET /a");
    shutdown(client_, SHUT_WR);
    // The site build answers what came before a half-close: the bytes come
    // first, the end with the next read, which finds nothing more.
    if (SITE_PROFILE) {
        EXPECT_TRUE(conn_->read());
    }
    EXPECT_FALSE(conn_->read());
    // What came before the close is kept.
    EXPECT_EQ(conn_->m_in_len, 6);
}

TEST_F(ReadTest, ReadFailsQuietlyOnAReceiveError) {
    // A client on a pipe, not a socket: the receive fails with another
    // error than EAGAIN.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Close();
    testing::internal::CaptureStdout();
    conn_->init(p[0], Peer("10.1.2.3", 50000), &loop_);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(write(p[1], "GET", 3), 3);
    const std::string before = LogText();
    EXPECT_FALSE(conn_->read());
    EXPECT_EQ(LogText(), before);
    EXPECT_EQ(conn_->m_in_len, 0);
    conn_->close_con();
    close(p[1]);
}

TEST_F(ReadTest, ProcessReadParsesWhatWasReceivedAndResolvesIt) {
    EXPECT_TRUE(Feed("GET /d/b HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(conn_->process_read(), REQUEST_INCOMPLETE);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Parse("\r\n"), RESOURCE_MAPPED);
    EXPECT_TRUE(conn_->GetRequest().m_keep_alive);
    EXPECT_STREQ(conn_->GetRequest().m_target, "/d/b");
    EXPECT_EQ(std::string(conn_->GetPath()), Root("d/b"));
    ASSERT_NE(conn_->m_map, nullptr);
    EXPECT_EQ(std::string(conn_->m_map, 3), "bee");
    conn_->unmap();
}

TEST_F(ReadTest, PipelinedRequestIsDiscardedAtTheReset) {
    UseDesignProfile();
    const std::string response =
        Serve("GET /a HTTP/1.1\r\nConnection: keep-alive\r\n\r\nGET /d/b HTTP/1.1\r\n\r\n");
    EXPECT_EQ(response,
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type:text/html\r\n"
              "Connection: keep-alive\r\n\r\nhello");
    EXPECT_TRUE(last_write_);
    EXPECT_EQ(conn_->m_in_len, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(conn_->process_read(), REQUEST_INCOMPLETE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(Received(SIZE_MAX, 50ms), "");
}

}  // namespace
}  // namespace conn_test
