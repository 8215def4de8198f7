// The fixtures' own helpers, where a fault would make other tests flaky
// rather than fail.
#include "tests/support/support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A client's connection takes its local port from the ephemeral range; a
// test port picked there can be taken between the pick and the bind.
TEST(FreePortTest, StaysOutsideTheEphemeralRangeAndCanBeBound) {
    const auto [first, last] = support::ephemeral_ports();
    ASSERT_LE(first, last);
    for (int i = 0; i < 50; ++i) {
        const int port = support::free_port();
        ASSERT_GE(port, 1024);
        ASSERT_LE(port, 65535);
        EXPECT_TRUE(port < first || port > last) << port << " in " << first << "-" << last;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << port;
        ::close(fd);
    }
}

}  // namespace
