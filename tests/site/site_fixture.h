// The site build's end-to-end fixture: a small multi-file site made afresh
// under the build's document root, the real server started on a free
// loopback port in a temporary working directory, real client programs run
// to their end with a deadline, and the access lines the server logged.
#ifndef TESTS_SITE_SITE_FIXTURE_H
#define TESTS_SITE_SITE_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace site_test {

using namespace std::chrono_literals;

// The site, in a folder of its own under the document root (several test
// processes run at once), and a secret beside the document root that no
// request may ever read. Both are removed when the object goes.
class TestSite {
  public:
    TestSite();
    ~TestSite();
    TestSite(const TestSite&) = delete;
    TestSite& operator=(const TestSite&) = delete;

    // "/site-<pid>/", the site's URL path, with its slashes.
    const std::string& base() const { return base_; }
    // The site's folder on disk, and a file in it.
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Every regular file of the site by its name below the site's folder,
    // links and hostile fixtures left out: what a mirror must fetch.
    const std::map<std::string, std::string>& files() const { return files_; }
    const std::string& content(const std::string& name) const { return files_.at(name); }
    // Bytes that occur in the secret outside the root and nowhere inside.
    const std::string& secret() const { return secret_; }
    // The secret's name relative to the document root ("../<name>").
    const std::string& secret_name() const { return secret_name_; }

  private:
    void Add(const std::string& name, const std::string& content);

    std::string base_;
    std::string dir_;
    std::string secret_path_;
    std::string secret_name_;
    std::string secret_;
    std::map<std::string, std::string> files_;
};

// One line of the server's access log, its client texts still escaped.
struct AccessLine {
    std::string peer_ip;
    std::string time;     // as between the brackets
    std::string request;  // the whole request line
    std::string method;   // and its first two words
    std::string target;
    int status;
    long long body_bytes;
    std::string referer;
    std::string user_agent;
    double seconds;
};
// The line of the access log `text`; false when it is not one.
bool ParseAccessLine(const std::string& text, AccessLine* line);

class SiteServer {
  public:
    // NAME=VALUE settings for the server's environment, `{PORT}` in a value
    // standing for the port it is given; set before Start.
    void UseEnvironment(const std::vector<std::string>& assignments) { env_ = assignments; }
    // The host its URLs name and its readiness is awaited on: "127.0.0.1"
    // or "[::1]"; set before Start.
    void UseHost(const std::string& host) { host_ = host; }
    // A command the server is started under (its arguments before the
    // server's own, e.g. {"prlimit", "--as=N", "--"}); set before Start.
    void RunUnder(const std::vector<std::string>& command) { wrapper_ = command; }

    // Starts the server and waits until it accepts connections; a port that
    // someone took in between is replaced by another. Its trace goes to a
    // file unless `keep_trace` is false (a load run would fill a disk).
    void Start(bool keep_trace = true);
    // SIGTERM, the exit status 0 expected, and no sanitizer report.
    void StopAndCheck();
    ~SiteServer();

    int port() const { return port_; }
    std::string Url(const std::string& path) const;
    // The dated log, and the access log.
    std::string Log() const;
    std::string AccessLog() const;
    std::string Err() const;
    std::vector<AccessLine> AccessLines() const;
    // Connections the server has accepted so far, from its trace.
    size_t Accepted() const;
    // Waits until `count` access lines for `target` have been logged.
    bool WaitForAccess(const std::string& target, size_t count = 1,
                       std::chrono::milliseconds limit = 10s) const;

    support::ChildProcess& proc() { return *proc_; }
    // The server's working folder.
    const support::TempDir& dir() const { return dir_; }

  private:
    support::TempDir dir_;
    int port_ = -1;
    std::unique_ptr<support::ChildProcess> proc_;
    std::vector<std::string> env_;
    std::string host_ = "127.0.0.1";
    std::vector<std::string> wrapper_;
};

// A connection to ::1 on `port`, or -1.
int ConnectIpv6Loopback(int port);

// A program run to its end in a fresh folder, killed after `limit`.
struct ProgramRun {
    int status = -1;  // exit code; -1 when it did not end normally in time
    std::string out;
    std::string err;
};
ProgramRun RunProgram(const std::vector<std::string>& argv, std::chrono::seconds limit,
                      const std::string& cwd = "");

// One response read off a raw socket: everything up to the close (or up to
// the end of one response when `one` is set and the length is known).
struct RawResponse {
    std::string status_line;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string bytes;
    int status = 0;
    bool Has(const std::string& name) const { return headers.count(name) != 0; }
    std::string Header(const std::string& name) const;
};
// Parses `bytes` as one response; a HEAD answer has no body whatever its length says.
RawResponse ParseResponse(const std::string& bytes, bool head = false);
// Sends `request` on a fresh connection and reads until the server closes
// or the limit passes.
std::string Exchange(int port, const std::string& request, std::chrono::milliseconds limit = 5s);
// A GET (or other method) of `target` that asks for the close.
std::string Request(const std::string& target, const std::string& method = "GET",
                    const std::string& extra_headers = "");

}  // namespace site_test

#endif  // TESTS_SITE_SITE_FIXTURE_H
