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

#include "tests/support/support.h"

using namespace std::chrono_literals;

namespace {

// A datagram socket bound to `name` (a path, or '@' and an abstract name) as
// a manager would bind it, with NOTIFY_SOCKET naming it while it lives.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string& name) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        socklen_t len = offsetof(sockaddr_un, sun_path) + name.size();
        if (name[0] == '@') addr.sun_path[0] = '\0';
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
    }
    ~NotifySocket() {
        unsetenv("NOTIFY_SOCKET");
        if (fd_ >= 0) close(fd_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return bound_; }
    // The next datagram within `limit`, or empty.
    std::string Receive(std::chrono::milliseconds limit) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
        char buf[256];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, n) : "";
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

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
    EXPECT_NE(support::read_file(dir / "err").find("out of range"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Addresses, NotifyTest,
                         ::testing::Values(Address{"Path", false}, Address{"Abstract", true}),
                         [](const auto& param_info) { return std::string(param_info.param.kind); });

}  // namespace
