// What the site build's server costs in memory: it starts and serves under
// half a gigabyte of address space, and connections kept alive after their
// answer hold little of it while they wait.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/site/site_fixture.h"

namespace site_test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr long kHalfGigabyte = 512L << 20;

// The answer to one request on a kept-alive connection, read to the end of
// its body by its Content-Length; empty when it did not come whole.
std::string ReadOneAnswer(int fd) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        const std::string c = support::recv_for(fd, 5s, 1);
        if (c.empty()) return "";
        head += c;
    }
    const size_t at = head.find("\r\nContent-Length: ");
    if (at == std::string::npos) return "";
    const size_t length = std::strtoul(head.c_str() + at + 18, nullptr, 10);
    const std::string body = support::recv_for(fd, 5s, length);
    return body.size() == length ? head + body : "";
}

// The server's resident memory in KiB, from its status.
long ResidentKib(pid_t pid) {
    const std::string status = support::read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

class SiteMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (kSanitized)
            GTEST_SKIP() << "the sanitizers' shadow memory is no measure of the server's";
    }
    void TearDown() override {
        for (int fd : clients_) close(fd);
        server_.StopAndCheck();
    }

    // A new connection that asks for notes.txt and is answered, kept open.
    bool AnsweredAndKept() {
        const int fd = support::connect_loopback(server_.port());
        if (fd < 0) return false;
        clients_.push_back(fd);
        const std::string request = "GET " + site_.base() + "notes.txt HTTP/1.1\r\nHost: h\r\n\r\n";
        if (!support::send_all(fd, request)) return false;
        const std::string answer = ReadOneAnswer(fd);
        return answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 &&
               answer.compare(answer.size() - site_.content("notes.txt").size(), std::string::npos,
                              site_.content("notes.txt")) == 0;
    }

    TestSite site_;
    SiteServer server_;
    std::vector<int> clients_;
};

TEST_F(SiteMemoryTest, StartsAndServesUnderHalfAGigabyteOfAddressSpace) {
    server_.RunUnder({"prlimit", "--as=" + std::to_string(kHalfGigabyte), "--"});
    server_.Start();
    ASSERT_FALSE(HasFatalFailure());
    const RawResponse got =
        ParseResponse(Exchange(server_.port(), Request(site_.base() + "index.html")));
    EXPECT_EQ(got.status, 200) << got.bytes;
    EXPECT_EQ(got.body, site_.content("index.html"));
    // A few clients at once, kept alive, each answered.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(AnsweredAndKept()) << i;
    const std::string limits =
        support::read_file("/proc/" + std::to_string(server_.proc().pid()) + "/limits");
    EXPECT_NE(limits.find(std::to_string(kHalfGigabyte)), std::string::npos) << limits;
}

// Each connection was answered once and waits for its next request: it holds
// its small record, its timer and its slots in the loop's tables, and no
// input buffer. A record that kept its 16 KiB buffer would cost several
// pages per connection.
TEST_F(SiteMemoryTest, IdleKeptAliveConnectionsCostLittleMemoryEach) {
    constexpr int kIdle = 2000;
    constexpr long kMostKibEach = 4;
    server_.Start();
    ASSERT_FALSE(HasFatalFailure());
    // The first answers warm what every answer shares (the file's cache
    // entry, the workers' stacks and heaps).
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(AnsweredAndKept()) << i;
    const long before = ResidentKib(server_.proc().pid());
    ASSERT_GT(before, 0);
    for (int i = 0; i < kIdle; ++i) ASSERT_TRUE(AnsweredAndKept()) << i;
    const long after = ResidentKib(server_.proc().pid());
    EXPECT_LT(after - before, kIdle * kMostKibEach)
        << "from " << before << " KiB to " << after << " KiB for " << kIdle << " connections";
    // Kept alive indeed: the last of them is answered again on its connection.
    const std::string again = "GET " + site_.base() + "notes.txt HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_TRUE(support::send_all(clients_.back(), again));
    EXPECT_NE(ReadOneAnswer(clients_.back()), "");
}

}  // namespace
}  // namespace site_test
