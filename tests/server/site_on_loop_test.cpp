// The site build's loop, driven batch by batch on real sockets, records, a
// real mapping cache and a real pool: which answers it gives on its own
// thread, which it hands to a worker, and that a pool whose queue is full
// never holds it up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "http/map_cache.h"
#include "server/client_table.h"
#include "server/event_loop.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;

namespace {

// Threads of the pool started while it is shut wait at its start until it
// opens: a pool whose worker is alive and takes nothing.
class StartGate {
  public:
    static StartGate& instance() {
        static StartGate gate;
        return gate;
    }
    void shut() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = true;
};

struct gated_start {
    void* (*routine)(void*);
    void* arg;
};

void* run_gated(void* p) {
    const gated_start start = *static_cast<gated_start*>(p);
    delete static_cast<gated_start*>(p);
    StartGate::instance().pass();
    return start.routine(start.arg);
}

int start_gated(pthread_t* id, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
    auto* start = new gated_start{routine, arg};
    const int err = pthread_create(id, attr, run_gated, start);
    if (err != 0) delete start;
    return err;
}

class SiteOnLoopTest : public ::testing::Test {
  protected:
    static constexpr int kSlots = 1024;

    static time_t FakeClock() { return now_; }

    void SetUp() override {
        now_ = 5000;
        // A tick re-arms the alarm; it must not end the test process.
        signal(SIGALRM, SIG_IGN);
        signal(SIGPIPE, SIG_IGN);
        site_ = std::string(DOC_ROOT_DIR) + "/onloop-" + std::to_string(getpid());
        ASSERT_EQ(mkdir(site_.c_str(), 0755), 0);
        chmod(site_.c_str(), 0755);
        base_ = "/onloop-" + std::to_string(getpid()) + "/";
        // Compressible, and larger than the smallest file worth a coding.
        for (int i = 0; i < 400; ++i) page_ += "<p>line " + std::to_string(i) + "</p>\n";
        support::write_file(site_ + "/page.html", page_);
        image_ = std::string(3000, '\x89');
        support::write_file(site_ + "/image.png", image_);

        listenfd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listenfd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listenfd_, 16), 0);
        socklen_t len = sizeof addr;
        getsockname(listenfd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        conns_ = new_conn_table(kSlots);
    }

    // A pool of `workers` threads and a queue of `queue` tasks, then the loop.
    void Open(int workers, int queue) {
        // The workers' start-up lines would land in the test's output.
        testing::internal::CaptureStdout();
        capturing_ = true;
        pool_ = std::make_unique<PthreadPool<http_conn>>(workers, workers, queue);
        loop_ =
            std::make_unique<event_loop>(server_settings{}, conns_, kSlots, pool_.get(), FakeClock);
        loop_->Context().files = &cache_;
        const char* why = "";
        ASSERT_TRUE(loop_->Open(listenfd_, &why)) << why;
    }

    void TearDown() override {
        StartGate::instance().open();
        pool_thread_starter.store(pthread_create);
        if (pool_ != nullptr) pool_->stop();
        if (capturing_) testing::internal::GetCapturedStdout();
        for (int fd = 0; fd < kSlots; ++fd) {
            if (conns_[fd].GetFd() == fd) conns_[fd].close_con();
        }
        for (int fd : peers_) close(fd);
        if (loop_) {
            EXPECT_EQ(loop_->Context().clients(), users_before_);
        }
        loop_.reset();
        pool_.reset();
        release_conn_table(conns_, kSlots);
        close(listenfd_);
        std::error_code ec;
        std::filesystem::remove_all(site_, ec);
    }

    int Connect() {
        const int peer = support::connect_loopback(port_);
        peers_.push_back(peer);
        return peer;
    }

    static std::string Get(const std::string& target, const std::string& headers = "") {
        return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n";
    }

    // Runs the loop until a whole response has come back on `peer`, within
    // a bound; "" when none did.
    std::string Answer(int peer) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            loop_->RunOnce(10);
            char buf[65536];
            const ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            const size_t blank = got.find("\r\n\r\n");
            if (blank == std::string::npos) continue;
            const size_t at = got.find("Content-Length: ");
            if (at == std::string::npos || at > blank) continue;
            const size_t length = std::stoul(got.substr(at + 16));
            if (got.size() >= blank + 4 + length) return got;
        }
        return "";
    }
    static std::string Body(const std::string& response) {
        return response.substr(response.find("\r\n\r\n") + 4);
    }
    long HandOffs() { return pool_->Snapshot().added; }

    // True once the peer has closed its end; what it sent is read away.
    static bool PeerClosed(int peer) {
        return support::wait_until([peer] {
            char buf[4096];
            return recv(peer, buf, sizeof buf, MSG_DONTWAIT) == 0;
        });
    }

    static inline time_t now_ = 0;
    map_cache cache_{size_t{8} << 20};
    std::string site_;
    std::string base_;
    std::string page_;
    std::string image_;
    int listenfd_ = -1;
    int port_ = 0;
    int users_before_ = 0;
    http_conn* conns_ = nullptr;
    std::unique_ptr<PthreadPool<http_conn>> pool_;
    std::unique_ptr<event_loop> loop_;
    std::vector<int> peers_;
    bool capturing_ = false;
};

TEST_F(SiteOnLoopTest, FilesAreAnsweredOnTheLoopThreadWithoutAHandOff) {
    Open(1, 10);
    const int peer = Connect();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (const auto& [name, content, coding] :
             {std::tuple<std::string, std::string, std::string>{"image.png", image_, "gzip"},
              {"page.html", page_, ""}}) {
            const std::string headers = coding.empty() ? "" : "Accept-Encoding: " + coding + "\r\n";
            ASSERT_TRUE(support::send_all(peer, Get(base_ + name, headers)));
            const std::string answer = Answer(peer);
            ASSERT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n") << answer;
            EXPECT_EQ(answer.find("Content-Encoding"), std::string::npos);
            EXPECT_EQ(Body(answer), content);
        }
        ASSERT_TRUE(support::send_all(peer, Get(base_ + "missing.html")));
        EXPECT_EQ(Answer(peer).substr(0, 22), "HTTP/1.1 404 Not Found");
    }
    EXPECT_EQ(HandOffs(), 0);
}

TEST_F(SiteOnLoopTest, ACompressedFormIsMadeOnceOnAWorkerAndThenServedFromTheLoop) {
    Open(1, 10);
    const int peer = Connect();
    size_t coded_size = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(support::send_all(peer, Get(base_ + "page.html", "Accept-Encoding: gzip\r\n")));
        const std::string answer = Answer(peer);
        ASSERT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n") << answer;
        EXPECT_NE(answer.find("Content-Encoding: gzip\r\n"), std::string::npos) << answer;
        const std::string body = Body(answer);
        EXPECT_LT(body.size(), page_.size() / 2);
        if (round == 0) coded_size = body.size();
        EXPECT_EQ(body.size(), coded_size);
        EXPECT_EQ(HandOffs(), 1);
    }
}

TEST_F(SiteOnLoopTest, APrecompressedSiblingIsServedFromTheLoop) {
    // Any bytes will do: the sibling goes out as it is.
    const std::string sibling = "precompressed stand-in";
    support::write_file(site_ + "/page.html.gz", sibling);
    Open(1, 10);
    const int peer = Connect();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(support::send_all(peer, Get(base_ + "page.html", "Accept-Encoding: gzip\r\n")));
        const std::string answer = Answer(peer);
        ASSERT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n") << answer;
        EXPECT_NE(answer.find("Content-Encoding: gzip\r\n"), std::string::npos) << answer;
        EXPECT_EQ(Body(answer), sibling);
    }
    EXPECT_EQ(HandOffs(), 0);
}

TEST_F(SiteOnLoopTest, AFullQueueLeavesTheLoopAnsweringWithoutTheForm) {
    // One worker that takes nothing, and room for one task.
    StartGate::instance().shut();
    pool_thread_starter.store(start_gated);
    Open(1, 1);
    const std::string coded = Get(base_ + "page.html", "Accept-Encoding: gzip\r\n");
    const int first = Connect();
    ASSERT_TRUE(support::send_all(first, coded));
    ASSERT_TRUE(support::wait_until([&] {
        loop_->RunOnce(10);
        return pool_->Snapshot().queued == 1;
    }));
    // The queue is full: the same request, and any other, comes back at once.
    const int second = Connect();
    ASSERT_TRUE(support::send_all(second, coded));
    const std::string plain = Answer(second);
    ASSERT_EQ(plain.substr(0, 17), "HTTP/1.1 200 OK\r\n") << plain;
    EXPECT_EQ(plain.find("Content-Encoding"), std::string::npos);
    EXPECT_EQ(Body(plain), page_);
    ASSERT_TRUE(support::send_all(second, Get(base_ + "image.png")));
    EXPECT_EQ(Body(Answer(second)), image_);
    EXPECT_EQ(HandOffs(), 1);

    // Both idle past their bound: the record queued for the worker is left
    // to it, the one the loop answered is closed.
    now_ += server_settings{}.active_timeout;
    loop_->timer_handler();
    EXPECT_TRUE(PeerClosed(second));
    char byte = 0;
    EXPECT_EQ(recv(first, &byte, 1, MSG_DONTWAIT), -1);

    // Once the worker runs, the request it was given is answered with the form.
    StartGate::instance().open();
    const std::string made = Answer(first);
    EXPECT_NE(made.find("Content-Encoding: gzip\r\n"), std::string::npos) << made;
    EXPECT_LT(Body(made).size(), page_.size() / 2);
}

}  // namespace
