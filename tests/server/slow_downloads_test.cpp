// Many slow downloads of one big file from the real server: one mapping of
// the file however many responses send it, and so all of them answered
// under an address-space limit that a mapping per response would exceed.
//
// The document root is fixed when the server is built; the server runs in a
// mount namespace of its own, where a temporary folder is bound over that
// root, so the test serves its own files and writes nothing into the tree.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/server/server_process.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;

namespace {

constexpr size_t kFileSize = size_t{20} << 20;
constexpr int kClients = 64;
// Far below what a mapping per response takes (kClients * kFileSize, 1.25
// GiB, on top of the idle server's fifth (site build) or two fifths (default
// build, whose records hold their input buffers) of a gigabyte of tables,
// stacks and malloc arenas), far above what the server takes with one
// mapping.
constexpr size_t kAddressSpace = size_t{1} << 30;
static_assert(kClients * kFileSize > kAddressSpace, "the limit must refuse a mapping each");

// Bytes that differ from offset to offset, so a misplaced block shows.
std::string Pattern(size_t size) {
    std::string text(size, '\0');
    uint32_t x = 12345;
    for (char& c : text) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return text;
}

// The response header on `fd`, read byte by byte so that no byte of the
// body is taken, or what came of it within a few seconds.
std::string ReadHead(int fd) {
    std::string head;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (head.find("\r\n\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const std::string c = support::recv_for(fd, left, 1);
        if (c.empty()) break;
        head += c;
    }
    return head;
}

// A 200 for a body of `length` bytes; the other header lines are other
// tests' business.
bool IsOkHead(const std::string& head, size_t length) {
    return head.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 &&
           head.find("\r\nContent-Length: " + std::to_string(length) + "\r\n") !=
               std::string::npos &&
           head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0;
}

class SlowDownloadsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "binding a folder over the document root needs root";
        big_ = Pattern(kFileSize);
        support::write_file(docs_ / "big.html", big_);
        support::write_file(docs_ / "small.html", "small");
        struct stat st {};
        ASSERT_EQ(stat((docs_ / "big.html").c_str(), &st), 0);
        big_dev_ = st.st_dev;
        big_ino_ = st.st_ino;
    }

    void TearDown() override {
        if (!started_) return;
        for (int fd : clients_) close(fd);
        EXPECT_TRUE(support::exited_with(server_.Stop(), 0)) << server_.Err();
        const std::string err = server_.Err();
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    }

    // Starts the server, with its address space limited to `as_limit` bytes
    // unless it is 0.
    void StartServer(size_t as_limit = 0) {
        std::string limit;
        if (as_limit != 0) limit = "prlimit --as=" + std::to_string(as_limit) + " -- ";
        server_.ServeFolder(docs_.path(), DOC_ROOT_DIR, limit);
        server_.Start();
        started_ = !HasFatalFailure();
    }

    // A client that asks for `target` and reads no more than the header:
    // the response stays in progress for as long as the socket is open.
    // Returns the header, or what came before the deadline.
    std::string StartDownload(const std::string& target) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        clients_.push_back(fd);
        // A small window: the server cannot push more than a few megabytes
        // of the file into the kernel before it must wait for this reader.
        const int window = 8192;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(server_.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
        if (!support::send_all(fd, Get(target))) return "";
        return ReadHead(fd);
    }

    // The rest of download `i` is the whole file.
    void ExpectWholeBody(size_t i) {
        const std::string body = support::recv_for(clients_[i], 60s, big_.size());
        // Not EXPECT_EQ: a failure would print megabytes.
        size_t differs = 0;
        while (differs < body.size() && body[differs] == big_[differs]) ++differs;
        EXPECT_TRUE(body.size() == big_.size() && differs == big_.size())
            << "download " << i << ": " << body.size() << " bytes, first wrong at " << differs;
    }

    // One request for small.html on a connection of its own, a worker's pass
    // through the cache: whether it was answered in full.
    bool SmallServed() {
        const int fd = support::connect_loopback(server_.port());
        if (fd < 0) return false;
        const bool sent = support::send_all(fd, Get("/small.html"));
        const bool ok =
            sent && IsOkHead(ReadHead(fd), 5) && support::recv_for(fd, 5s, 5) == "small";
        close(fd);
        return ok;
    }

    // Lines of the server's address map that map big.html.
    int BigMappings() {
        std::istringstream maps(
            support::read_file("/proc/" + std::to_string(server_.proc().pid()) + "/maps"));
        char dev[16];
        std::snprintf(dev, sizeof dev, "%02x:%02x", major(big_dev_), minor(big_dev_));
        int count = 0;
        for (std::string line; std::getline(maps, line);) {
            std::istringstream fields(line);
            std::string range, perms, offset, device;
            unsigned long long inode = 0;
            fields >> range >> perms >> offset >> device >> inode;
            if (device == dev && inode == big_ino_) ++count;
        }
        return count;
    }

    support::TempDir docs_;
    ServerProcess server_;
    bool started_ = false;
    std::vector<int> clients_;
    std::string big_;
    dev_t big_dev_ = 0;
    ino_t big_ino_ = 0;
};

TEST_F(SlowDownloadsTest, OneMappingServesEveryDownloadAndGoesAfterTheLast) {
    StartServer();
    for (int i = 0; i < kClients; ++i) {
        const std::string head = StartDownload("/big.html");
        ASSERT_TRUE(IsOkHead(head, kFileSize)) << i << ": " << head;
    }
    EXPECT_EQ(BigMappings(), 1);

    // A few read on to the end; the others still hold the mapping.
    for (size_t i = 0; i < 3; ++i) ExpectWholeBody(i);
    EXPECT_TRUE(SmallServed());
    EXPECT_EQ(BigMappings(), 1);

    // All gone: the first worker past the last release unmaps the file.
    for (int fd : clients_) close(fd);
    clients_.clear();
    EXPECT_TRUE(support::wait_until([&] { return SmallServed() && BigMappings() == 0; }, 10s))
        << BigMappings() << " mappings left";
}

TEST_F(SlowDownloadsTest, EveryDownloadIsAnsweredUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory leaves no address-space limit to set";
#else
    StartServer(kAddressSpace);
    int answered = 0;
    std::string other;
    for (int i = 0; i < kClients; ++i) {
        const std::string head = StartDownload("/big.html");
        if (IsOkHead(head, kFileSize)) {
            ++answered;
        } else if (other.empty()) {
            other = head;
        }
    }
    EXPECT_EQ(answered, kClients) << "another answer: " << other;
    EXPECT_EQ(BigMappings(), 1);
    for (size_t i = clients_.size() - 3; i < clients_.size(); ++i) ExpectWholeBody(i);
#endif
}

}  // namespace
