// A download whose client stops reading is closed by the idle bound (15 s
// without activity, checked every 5 s) and still gets its access line, with
// the bytes it got. Slow by its nature, so in an executable of its own.
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/site/site_fixture.h"

namespace site_test {
namespace {

TEST(AccessLogTimeoutTest, ATimedOutDownloadIsLoggedWithTheBytesItGot) {
    TestSite site;
    SiteServer server;
    server.Start();
    const std::string& whole = site.content("big.bin");
    const int fd = support::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    // A small receive buffer, so that most of the file waits in the server.
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(support::send_all(fd, Request(site.base() + "big.bin")));
    const std::string request = "GET " + site.base() + "big.bin HTTP/1.1";
    AccessLine line{};
    // The client reads nothing more; the server gives up on it.
    ASSERT_TRUE(support::wait_until(
        [&] {
            for (const AccessLine& l : server.AccessLines()) {
                if (l.request == request) {
                    line = l;
                    return true;
                }
            }
            return false;
        },
        40s))
        << server.AccessLog();
    EXPECT_EQ(line.status, 200);
    EXPECT_GT(line.body_bytes, 0);
    EXPECT_LT(line.body_bytes, static_cast<long long>(whole.size()));
    // From the request to the close, which came after the idle bound.
    EXPECT_GE(line.seconds, 10.0) << server.AccessLog();
    // The server counts what its socket took, which the client can never
    // exceed; whether the rest of it still reaches the client after the
    // close is the kernel's business.
    std::string got = support::recv_for(fd, 2s);
    close(fd);
    const size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_LE(static_cast<long long>(got.size() - head - 4), line.body_bytes);
    server.StopAndCheck();
}

}  // namespace
}  // namespace site_test
