// The connection record's test fixture: a record on one end of a real
// socketpair, a real epoll instance, and a fresh document root. The log is
// opened once per process in a temporary folder, so log lines can be read.
#ifndef TESTS_HTTP_CONN_FIXTURE_H
#define TESTS_HTTP_CONN_FIXTURE_H

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "check/build_profile.h"
#include "http/httpconn.h"
#include "tests/support/support.h"
#include "trace/trace.h"

namespace conn_test {

using namespace std::chrono_literals;
using Code = http_conn::HTTP_CODE;

sockaddr_in Peer(const char* ip, uint16_t port);

// A client's registration holds EPOLLRDHUP (0x2000) in the default build
// only: the site build reads on to the end of stream.
inline constexpr unsigned WATCHED_HALF_CLOSE = SITE_PROFILE ? 0u : 0x2000u;

// What the console shows for `text`: nothing at all in a build without the trace.
inline std::string IfTraced(const std::string& text) { return TRACE_ENABLED ? text : ""; }

// Everything the log has written so far into its dated series.
std::string LogText();
// And into the site build's access log.
std::string AccessText();

// The mask the kernel holds for `fd` in `epfd` (hang-up and error, which the
// kernel adds itself, left out), or nothing when it is not registered.
std::optional<unsigned> Armed(int epfd, int fd);

using support::is_open;
// Whether this process maps, or holds a descriptor of, the file at `path`.
bool Mapped(const std::string& path);
bool HeldOpen(const std::string& path);

// While it lives, the process may open no further descriptor: the limit is
// set to the lowest free number.
class NoFreeDescriptors {
  public:
    NoFreeDescriptors();
    ~NoFreeDescriptors();
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

  private:
    rlimit saved_;
};

// Readable everywhere unless the mode says otherwise.
void MakeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
void MakeDir(const std::string& path, mode_t mode = 0755);

class ConnTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // For a case that asserts the design's own bytes or limits, where the
    // site profile departs on purpose: the record answers by the design
    // profile from here on, on a new client (the site's protocol has tests
    // of its own). The build's profile comes back at the end of the test.
    void UseDesignProfile();

    // A new client on a new socketpair; the previous one is closed first.
    void Open(const sockaddr_in& peer = Peer("10.1.2.3", 50000));
    void Close();

    void Send(const std::string& bytes);
    // Sends `bytes` and runs the real read() on the record.
    bool Feed(const std::string& bytes);
    // Feed, then process_read(); the trace it prints is kept in trace_.
    Code Parse(const std::string& bytes);
    // Feed, process(), then write() until the response is out; returns the
    // bytes the client received and stores write()'s last result.
    std::string Serve(const std::string& request);
    // What the client end can read within `limit` (up to `want` bytes).
    std::string Received(size_t want = SIZE_MAX, std::chrono::milliseconds limit = 200ms);
    // The record's side of the pair has shut down its writing.
    bool PeerSentFin();

    // The text of a file in the document root.
    std::string Root(const std::string& name) const { return root_ / name; }

    support::TempDir root_;
    // The loop the record belongs to: the epoll instance, the root, the
    // client count and the caches it reads.
    loop_context loop_;
    int epfd_ = -1;
    int client_ = -1;
    int fd_ = -1;
    std::unique_ptr<http_conn> conn_;
    std::string trace_;
    bool last_write_ = false;
};

// A record whose document root holds /a ("hello") and /d/b ("bee").
class TwoFileTest : public ConnTest {
  protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace conn_test

#endif  // TESTS_HTTP_CONN_FIXTURE_H
