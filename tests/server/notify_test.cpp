// The readiness datagram a service manager waits for, received from the real
// server program on the two kinds of address $NOTIFY_SOCKET may name.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "tests/server/notify_socket.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;

namespace {

struct Address {
    const char* kind;
    bool abstract;
};
void PrintTo(const Address& address, std::ostream* os) { *os << address.kind; }

class NotifyTest : public ::testing::TestWithParam<Address> {
  protected:
    // A name unique to this process, so parallel runs do not meet.
    std::string Name(const support::TempDir& dir) const {
        if (GetParam().abstract) return "@webserver-notify-test-" + std::to_string(getpid());
        return dir / "notify";
    }
};

TEST_P(NotifyTest, ReadyComesOnceThePortAcceptsAndTheStopStaysClean) {
    support::TempDir dir;
    NotifySocket manager(Name(dir));
    ASSERT_TRUE(manager.bound());
    const int port = support::free_port();
    support::ChildProcess server({SERVER_BIN, std::to_string(port)}, dir.path(), dir / "out",
                                 dir / "err");
    EXPECT_EQ(manager.Receive(20s), "READY=1");
    // Sent after listen(): a connect at once, with no retry, must succeed.
    const int fd = support::connect_loopback(port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    server.signal(SIGTERM);
    EXPECT_TRUE(support::exited_with(server.wait_exit(20s), 0));
    EXPECT_EQ(manager.Receive(0ms), "") << "a second datagram";
    EXPECT_EQ(support::read_file(dir / "err"), "");
}

TEST_P(NotifyTest, AServerThatCannotListenNeverReportsReady) {
    support::TempDir dir;
    NotifySocket manager(Name(dir));
    ASSERT_TRUE(manager.bound());
    support::ChildProcess server({SERVER_BIN, "80"}, dir.path(), dir / "out", dir / "err");
    EXPECT_TRUE(support::exited_with(server.wait_exit(20s), 1));
    EXPECT_EQ(manager.Receive(0ms), "");
    // Both builds name the range, each in its own words.
    EXPECT_NE(support::read_file(dir / "err").find("1024 to 65535"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Addresses, NotifyTest,
                         ::testing::Values(Address{"Path", false}, Address{"Abstract", true}),
                         [](const auto& param_info) { return std::string(param_info.param.kind); });

}  // namespace
