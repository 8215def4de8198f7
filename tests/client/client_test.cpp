// The real client program against listeners of this test: what reaches the
// wire, how the port argument is reduced, and that a failed connection still
// ends with its line and status 0 instead of a broken-pipe death.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/support.h"

using namespace std::chrono_literals;

namespace {

// "连接中" and a line end, spelled out so a wrong byte in the program shows.
const std::string kConnectingLine = TRACE_ON ? "\xe8\xbf\x9e\xe6\x8e\xa5\xe4\xb8\xad\n" : "";

// A listening socket on an ephemeral port of a loopback address.
class Listener {
  public:
    // Port 0 lets the kernel choose a free port, which getsockname then reads back. If a step
    // fails, port_ stays -1, so tests check port() before they start a client. The socket already
    // listens when the constructor returns, so a client can connect before Accept is called.
    explicit Listener(const char* address) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = inet_addr(address);
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            listen(fd_, 8) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port_ = ntohs(addr.sin_port);
        }
    }
    ~Listener() {
        if (fd_ >= 0) close(fd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return port_; }

    // The next connection within `limit`, or -1.
    int Accept(std::chrono::milliseconds limit) const {
        pollfd p{fd_, POLLIN, 0};
        // A timeout and a poll error both end as -1. A limit of 0 only looks at what is already
        // queued. The caller closes the descriptor it gets.
        if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
        return accept(fd_, nullptr, nullptr);
    }

  private:
    int fd_ = -1;
    int port_ = -1;
};

// `status` is the raw wait status, to be taken apart with the W macros; it is empty when the
// client did not end in time.
struct Outcome {
    std::optional<int> status;
    std::string out;
    std::string err;
};

class ClientTest : public ::testing::Test {
  protected:
    // Every start uses the same two output files, so a case calls Finish before the next client is
    // started.
    std::unique_ptr<support::ChildProcess> Start(std::vector<std::string> args) {
        args.insert(args.begin(), CLIENT_BIN);
        return std::make_unique<support::ChildProcess>(args, dir_.path(), dir_ / "out",
                                                       dir_ / "err");
    }

    Outcome Finish(support::ChildProcess& child) {
        Outcome o;
        // Waits before reading the files, so that they hold all the client wrote.
        o.status = child.wait_exit(5s);
        o.out = support::read_file(dir_ / "out");
        o.err = support::read_file(dir_ / "err");
        return o;
    }

    static void ExpectCleanExit(const Outcome& o, int code) {
        // The order matters: the status must exist before it is dereferenced, and a death by
        // signal is reported with its number before the exit code is looked at. A failed ASSERT
        // leaves only this helper; the calling test goes on.
        ASSERT_TRUE(o.status.has_value()) << "client did not end within the limit";
        ASSERT_FALSE(WIFSIGNALED(*o.status)) << "killed by signal " << WTERMSIG(*o.status);
        ASSERT_TRUE(WIFEXITED(*o.status));
        EXPECT_EQ(WEXITSTATUS(*o.status), code);
    }

    // Accepts the client's connection and reads it to its end.
    static void ExpectPayloadThenEnd(const Listener& listener) {
        const int conn = listener.Accept(5000ms);
        ASSERT_GE(conn, 0) << "client never connected";
        EXPECT_EQ(support::recv_for(conn, 5000ms), "aaaaaa");
        char extra;
        // 0 means the client closed its end. An open but silent connection would give -1, and a
        // seventh byte would give 1.
        EXPECT_EQ(recv(conn, &extra, 1, MSG_DONTWAIT), 0) << "connection was not closed";
        close(conn);
    }

    support::TempDir dir_;
};

TEST_F(ClientTest, SendsSixBytesClosesAndPrintsOneLine) {
    Listener listener("127.0.0.1");
    ASSERT_GT(listener.port(), 0);
    auto child = Start({"127.0.0.1", std::to_string(listener.port())});
    ExpectPayloadThenEnd(listener);
    const Outcome o = Finish(*child);
    ExpectCleanExit(o, 0);
    EXPECT_EQ(o.out, kConnectingLine);
    EXPECT_EQ(o.err, "");
    // The client has ended by now, so a second connection would already be queued and no waiting
    // is needed.
    EXPECT_EQ(listener.Accept(0ms), -1) << "client opened a second connection";
}

TEST_F(ClientTest, PortAndAddressArgumentsReachTheListener) {
    struct Case {
        const char* name;
        const char* address;
        long offset;         // added to the listener's port
        const char* suffix;  // appended to the number
        std::vector<std::string> extra;
    };
    // The port is reduced to its low 16 bits. With a listener on 40000, the arguments 105536,
    // 171072 and -25536 all have to reach it.
    const Case cases[] = {
        {"plain port", "127.0.0.1", 0, "", {}},
        {"65536 above wraps to the port", "127.0.0.1", 65536, "", {}},
        {"twice 65536 above wraps too", "127.0.0.1", 131072, "", {}},
        {"negative number wraps to the port", "127.0.0.1", -65536, "", {}},
        {"letters after the digits are ignored", "127.0.0.1", 0, "abc", {}},
        {"further arguments are ignored", "127.0.0.1", 0, "", {"more", "args"}},
        {"the address argument is used", "127.0.0.2", 0, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener(c.address);
        ASSERT_GT(listener.port(), 0);
        std::vector<std::string> args = {c.address,
                                         std::to_string(listener.port() + c.offset) + c.suffix};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto child = Start(args);
        ExpectPayloadThenEnd(listener);
        const Outcome o = Finish(*child);
        ExpectCleanExit(o, 0);
        EXPECT_EQ(o.out, kConnectingLine);
    }
}

TEST_F(ClientTest, FailedConnectionStillPrintsAndExitsZero) {
    struct Case {
        const char* name;
        std::string port;
    };
    // No row has a listener behind it. 65536 is 0 in its low 16 bits, and text without leading
    // digits also counts as 0, a port no connection can be made to.
    const Case cases[] = {
        {"nothing listening", std::to_string(support::free_port())},
        {"not a number gives port 0", "http"},
        {"65536 gives port 0", "65536"},
        {"empty gives port 0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = Start({"127.0.0.1", c.port});
        const Outcome o = Finish(*child);
        // Status 0 is expected although nothing was sent; a client killed by SIGPIPE while writing
        // would fail the signal check instead.
        ExpectCleanExit(o, 0);
        EXPECT_EQ(o.out, kConnectingLine);
        EXPECT_EQ(o.err, "");
    }
}

TEST_F(ClientTest, MissingArgumentsPrintUsageAndExitTwo) {
    // No argument at all, then an address without a port.
    const std::vector<std::vector<std::string>> cases = {{}, {"127.0.0.1"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(std::to_string(args.size()) + " argument(s)");
        auto child = Start(args);
        const Outcome o = Finish(*child);
        ExpectCleanExit(o, 2);
        // The connecting line must be absent too, so the arguments are checked before the client
        // prints it.
        EXPECT_EQ(o.out, "");
        // rfind from position 0 can match only at the very start. The text between this and the
        // argument names is left open.
        EXPECT_EQ(o.err.rfind("usage: ", 0), 0u) << o.err;
        EXPECT_NE(o.err.find("ADDRESS PORT\n"), std::string::npos) << o.err;
    }
}

}  // namespace
