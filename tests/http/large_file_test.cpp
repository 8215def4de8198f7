// A file past the 32-bit limit, sent whole through the record's own write()
// as the event loop would drive it. Slow: a few gigabytes cross a socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/conn_fixture.h"

namespace conn_test {
namespace {

class LargeFileTest : public ConnTest {};

TEST_F(LargeFileTest, FileLargerThanTwoGigabytesIsSentCompletely) {
    // 2 GiB + 4099 bytes: any 32-bit count or length would go wrong here.
    const int64_t size = (int64_t{1} << 31) + 4099;
    const int64_t marks[] = {0, (int64_t{1} << 31) - 2, size - 5};
    const std::string path = Root("large.html");
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        for (int64_t at : marks) ASSERT_EQ(pwrite(fd, "MARK!", 5, at), 5);
        close(fd);
    }
    // Asked to close, so that both builds end the connection after it.
    Feed("GET /large.html HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    testing::internal::CaptureStdout();
    conn_->process();
    testing::internal::GetCapturedStdout();
    const std::string header(conn_->GetHead().m_outbuf, conn_->GetHead().m_out_len);
    ASSERT_EQ(header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << header;
    ASSERT_NE(header.find("\r\nContent-Length: 2147487747\r\n"), std::string::npos) << header;
    if (!SITE_PROFILE) {
        ASSERT_EQ(header,
                  "HTTP/1.1 200 OK\r\nContent-Length: 2147487747\r\nContent-Type:text/html\r\n"
                  "Connection: close\r\n\r\n");
    }

    // The reader checks every byte as it passes: the header, the marks, and
    // zeros everywhere else.
    std::atomic<int64_t> received{0};
    std::atomic<bool> bytes_right{true};
    std::thread reader([&] {
        std::vector<char> buf(1 << 20);
        std::string expected_head = header;
        std::vector<char> zeros(buf.size(), 0);
        int64_t at = 0;  // offset in the whole response
        const int64_t file_start = static_cast<int64_t>(header.size());
        for (;;) {
            const ssize_t n = recv(client_, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n;) {
                const int64_t pos = at + i;
                if (pos < file_start) {
                    if (buf[i] != header[static_cast<size_t>(pos)]) bytes_right = false;
                    ++i;
                    continue;
                }
                const int64_t off = pos - file_start;
                bool in_mark = false;
                for (int64_t m : marks) {
                    if (off >= m && off < m + 5) {
                        if (buf[i] != "MARK!"[off - m]) bytes_right = false;
                        in_mark = true;
                    }
                }
                if (in_mark) {
                    ++i;
                    continue;
                }
                // Up to the next mark (or the end of this read), all zeros.
                int64_t stop = at + n;
                for (int64_t m : marks) {
                    if (file_start + m > pos && file_start + m < stop) stop = file_start + m;
                }
                const size_t len = static_cast<size_t>(stop - pos);
                if (std::memcmp(&buf[i], zeros.data(), len) != 0) bytes_right = false;
                i += static_cast<ssize_t>(len);
            }
            at += n;
            received = at;
        }
    });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(200);
    bool more = true;
    while (more && conn_->GetVector().m_pending > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        epoll_event ev{};
        if (epoll_wait(epfd_, &ev, 1, 1000) == 1 && (ev.events & EPOLLOUT)) more = conn_->write();
    }
    const bool finished = !more;
    // The loop closes a connection without keep-alive; the reader sees the end.
    conn_->close_con();
    reader.join();

    EXPECT_TRUE(finished);
    EXPECT_EQ(received.load(), static_cast<int64_t>(header.size()) + size);
    EXPECT_TRUE(bytes_right.load());
    EXPECT_EQ(conn_->m_map, nullptr);
    EXPECT_FALSE(Mapped(path));
}

}  // namespace
}  // namespace conn_test
