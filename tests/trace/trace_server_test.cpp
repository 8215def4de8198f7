// The real server with its standard output on a pipe that nobody reads:
// the trace must not stop it from serving, nor from ending on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/logging/server_run.h"
#include "tests/support/support.h"

namespace {

using namespace std::chrono_literals;

constexpr int REQUESTS = 500;

class TraceServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!TRACE_ON) GTEST_SKIP() << "built without the trace";
        fifo_ = dir_ / "out.fifo";
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        // Held open and never read: the server's open of its end does not
        // wait, and the pipe fills once 64 KiB of trace are in it.
        reader_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader_, 0);
    }
    void TearDown() override {
        if (reader_ >= 0) close(reader_);
        const std::string err = support::read_file(dir_ / "err.txt");
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    }

    void Start() {
        ASSERT_TRUE(server_.Start(SERVER_BIN, dir_.path(), fifo_, dir_ / "err.txt"))
            << support::read_file(dir_ / "err.txt");
    }
    std::string Fetch() { return server_.Fetch(); }

    // Reads the pipe until the server's end closes, or 20 s pass.
    std::string ReadAll() {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        char buf[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            const ssize_t n = read(reader_, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
            } else if (n == 0 && !server_.proc().running()) {
                break;
            } else {
                support::wait_until([] { return false; }, 1ms);
            }
        }
        return got;
    }

    support::TempDir dir_;
    std::string fifo_;
    int reader_ = -1;
    ServerRun server_;
};

TEST_F(TraceServerTest, UnreadOutputNeitherStopsServingNorTheExit) {
    Start();
    for (int i = 0; i < REQUESTS; ++i) {
        ASSERT_EQ(Fetch(), "HTTP/1.1 200 OK") << "request " << i;
    }
    server_.proc().signal(SIGTERM);
    const std::optional<int> status = server_.proc().wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << "the server did not end on SIGTERM";
    EXPECT_TRUE(support::exited_with(status, 0));
    EXPECT_NE(support::read_file(dir_ / "err.txt")
                  .find("server: trace: standard output took nothing for 1s at exit; "),
              std::string::npos)
        << support::read_file(dir_ / "err.txt");
}

// A reader that comes late gets the trace: the lines that were queued,
// and lines counting those dropped, the last count at exit if nothing came
// after it.
TEST_F(TraceServerTest, LateReaderGetsTheQueuedLinesAndTheDropCount) {
    Start();
    // Some 900 KB of trace: more than the pipe and the queue hold.
    for (int i = 0; i < 4 * REQUESTS; ++i) {
        ASSERT_EQ(Fetch(), "HTTP/1.1 200 OK") << "request " << i;
    }
    server_.proc().signal(SIGTERM);
    const std::string out = ReadAll();
    const std::optional<int> status = server_.proc().wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(support::exited_with(status, 0));
    EXPECT_EQ(support::read_file(dir_ / "err.txt").find("trace:"), std::string::npos);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    // More than the pipe's 64 KiB came: the queue was written out at exit.
    EXPECT_GT(out.size(), 100000u);
    EXPECT_NE(out.find("创建工作线程 ："), std::string::npos);
    unsigned long long dropped = 0;
    size_t counts = 0;
    for (const std::string& line : support::split_lines(out)) {
        unsigned long long n = 0;
        if (std::sscanf(line.c_str(), "trace: %llu lines dropped", &n) == 1) {
            EXPECT_GT(n, 0u) << line;
            dropped += n;
            ++counts;
        }
    }
    EXPECT_GE(counts, 1u);
    EXPECT_EQ(support::count_of(out, "trace: "), counts);
    EXPECT_GT(dropped, 0u);
}

}  // namespace
