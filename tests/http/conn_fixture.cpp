#include "tests/http/conn_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "logging/log.h"

namespace conn_test {

namespace {

// The log is a process-wide singleton: opened once, at level 0 and without
// the queue, so that every line is in the file when the statement returns.
class LogEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        dir_ = std::make_unique<support::TempDir>();
        log_dir_ = dir_->path() + "/log";
        Log::Instance()->init(0, log_dir_.c_str(), ".log", 0);
        Log::Instance()->OpenAccess(AccessPath().c_str());
    }
    static std::string AccessPath() { return log_dir_ + "/access.log"; }
    static std::string& dir() { return log_dir_; }

  private:
    std::unique_ptr<support::TempDir> dir_;
    static std::string log_dir_;
};
std::string LogEnvironment::log_dir_;

[[maybe_unused]] ::testing::Environment* const log_environment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

}  // namespace

sockaddr_in Peer(const char* ip, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, ip, &addr.sin_addr);
    return addr;
}

std::string LogText() {
    std::string text;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(LogEnvironment::dir(), ec)) {
        if (entry.path() == LogEnvironment::AccessPath()) continue;
        text += support::read_file(entry.path());
    }
    return text;
}

std::string AccessText() { return support::read_file(LogEnvironment::AccessPath()); }

std::optional<unsigned> Armed(int epfd, int fd) {
    const auto reg = support::epoll_registration(epfd, fd);
    if (!reg) return std::nullopt;
    return reg->events & ~static_cast<unsigned>(EPOLLERR | EPOLLHUP);
}

bool Mapped(const std::string& path) {
    return support::read_file("/proc/self/maps").find(path) != std::string::npos;
}

bool HeldOpen(const std::string& path) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        if (std::filesystem::read_symlink(entry.path(), ec) == path) return true;
    }
    return false;
}

NoFreeDescriptors::NoFreeDescriptors() {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    const int lowest = dup(0);
    EXPECT_GE(lowest, 0);
    close(lowest);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
}

NoFreeDescriptors::~NoFreeDescriptors() { EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved_), 0); }

void MakeFile(const std::string& path, const std::string& content, mode_t mode) {
    support::write_file(path, content, mode);
}

void MakeDir(const std::string& path, mode_t mode) {
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

void ConnTest::SetUp() {
    // A client that leaves mid-response must fail the write, not the test.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    loop_.doc_root = root_.path().c_str();
    epfd_ = epoll_create1(0);
    ASSERT_GE(epfd_, 0);
    loop_.epollfd = epfd_;
    conn_ = std::make_unique<http_conn>();
    Open();
}

void ConnTest::TearDown() {
    Close();
    close(epfd_);
}

void ConnTest::UseDesignProfile() {
    http_conn::use_profile(loop_, design_profile());
    // Registered again, as the design profile watches it.
    Open();
}

void ConnTest::Open(const sockaddr_in& peer) {
    Close();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd_ = sv[0];
    client_ = sv[1];
    testing::internal::CaptureStdout();
    conn_->init(fd_, peer, &loop_);
    trace_ = testing::internal::GetCapturedStdout();
}

void ConnTest::Close() {
    if (conn_ && conn_->m_fd != -1) conn_->close_con();
    if (client_ >= 0) close(client_);
    client_ = -1;
}

void ConnTest::Send(const std::string& bytes) { ASSERT_TRUE(support::send_all(client_, bytes)); }

bool ConnTest::Feed(const std::string& bytes) {
    Send(bytes);
    return conn_->read();
}

Code ConnTest::Parse(const std::string& bytes) {
    EXPECT_TRUE(Feed(bytes));
    testing::internal::CaptureStdout();
    const Code code = conn_->process_read();
    trace_ = testing::internal::GetCapturedStdout();
    return code;
}

std::string ConnTest::Serve(const std::string& request) {
    EXPECT_TRUE(Feed(request));
    testing::internal::CaptureStdout();
    conn_->process();
    trace_ = testing::internal::GetCapturedStdout();
    // The site build's record sends what the socket takes at once and
    // re-arms by itself, after a FIN when the connection ends: then the
    // loop has nothing to write, and the FIN tells whether it was kept.
    std::string got = Received(SIZE_MAX, 0ms);
    last_write_ = conn_->m_fd != -1 && !PeerSentFin();
    // Small responses leave in one write(); a socket that fills up is
    // drained and the response resumed, within a bound.
    for (int round = 0; round < 10000 && conn_->m_fd != -1 && conn_->GetVector().m_pending > 0;
         ++round) {
        last_write_ = conn_->write();
        got += Received(SIZE_MAX, 0ms);
        if (!last_write_ || conn_->GetVector().m_pending == 0) break;
    }
    return got;
}

bool ConnTest::PeerSentFin() {
    char byte;
    return recv(client_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

std::string ConnTest::Received(size_t want, std::chrono::milliseconds limit) {
    std::string got;
    char buf[65536];
    for (;;) {
        const ssize_t n = recv(client_, buf, std::min(sizeof buf, want - got.size()), MSG_DONTWAIT);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (got.size() >= want) return got;
    }
    if (limit.count() > 0 && got.size() < want) {
        got += support::recv_for(client_, limit, want - got.size());
    }
    return got;
}

void TwoFileTest::SetUp() {
    ConnTest::SetUp();
    MakeFile(Root("a"), "hello");
    MakeDir(Root("d"));
    MakeFile(Root("d/b"), "bee");
}

void TwoFileTest::TearDown() {
    // A request answered last may still hold its file.
    conn_->unmap();
    ConnTest::TearDown();
}

}  // namespace conn_test
