// The real server with ./log on a small disk of its own (a tmpfs this test
// mounts and removes) that fills under load: it goes on serving, says so
// on standard error with the count of lost lines, and writes again once
// there is space.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "check/build_profile.h"
#include "tests/logging/server_run.h"
#include "tests/support/support.h"

namespace {

using namespace std::chrono_literals;

constexpr int FILL_REQUESTS = 1500;  // some 7500 lines: far past the free space
constexpr int AFTER_REQUESTS = 100;  // some 500 lines: within the space freed

// The one log file of a folder, or "" when there is not exactly one.
std::string only_log_file(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        if (e.path().extension() == ".log") names.push_back(e.path().string());
    }
    return names.size() == 1 ? names[0] : "";
}

long long lost_in(const std::string& notice) {
    const std::string key = "lines lost since the last notice: ";
    const size_t at = notice.find(key);
    return at == std::string::npos ? -1 : std::atoll(notice.c_str() + at + key.size());
}

// The same requests, on the disk given: the lines the log kept, and
// standard error. `free_space` runs between the two rounds of requests.
struct Outcome {
    std::vector<std::string> lines;
    std::string log_name;
    std::string err;
    size_t size_before_space = 0;
};

Outcome serve(const support::TempDir& dir, const std::function<void()>& free_space) {
    Outcome o;
    ServerRun server;
    if (!server.Start(SERVER_BIN, dir.path(), "/dev/null", dir / "err.txt")) {
        ADD_FAILURE() << "no server: " << support::read_file(dir / "err.txt");
        return o;
    }
    for (int i = 0; i < FILL_REQUESTS; ++i) {
        const std::string status = server.Fetch();
        if (status != "HTTP/1.1 200 OK") {
            ADD_FAILURE() << "request " << i << ": " << status;
            return o;
        }
    }
    o.log_name = only_log_file(dir / "log");
    o.size_before_space = support::read_file(o.log_name).size();
    free_space();
    for (int i = 0; i < AFTER_REQUESTS; ++i) {
        const std::string status = server.Fetch();
        if (status != "HTTP/1.1 200 OK") {
            ADD_FAILURE() << "request after " << i << ": " << status;
            return o;
        }
    }
    server.proc().signal(SIGTERM);
    EXPECT_TRUE(support::exited_with(server.proc().wait_exit(20s), 0));
    o.lines = support::split_lines(support::read_file(o.log_name));
    o.err = support::read_file(dir / "err.txt");
    return o;
}

TEST(LogServerTest, FullDiskUnderLoadIsToldCountedAndOutlived) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    // Its volumes and last line are the default build's: four lines a
    // request, the last a client's quit. The site build writes one line a
    // request into its access log through the same queue, which the log's
    // own tests cover.
    if (SITE_PROFILE) GTEST_SKIP() << "sized for the default build's lines a request";
    // How many lines the run writes when nothing is lost.
    support::TempDir plain;
    const Outcome control = serve(plain, [] {});
    ASSERT_FALSE(control.lines.empty());
    EXPECT_EQ(control.err, "");

    support::TempDir dir;
    const std::string folder = dir / "log";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=128k,mode=0755"), 0);
    struct Unmount {
        std::string where;
        ~Unmount() { umount2(where.c_str(), MNT_DETACH); }
    } unmount{folder};
    support::write_file(folder + "/ballast", std::string(64 * 1024, 'b'));

    const Outcome full = serve(dir, [&] { std::remove((folder + "/ballast").c_str()); });
    ASSERT_FALSE(full.log_name.empty());
    const std::string name = "./log/" + std::filesystem::path(full.log_name).filename().string();

    // One notice when the disk filled, and the rest of the count at exit:
    // within one minute there is no other.
    const std::vector<std::string> err = support::split_lines(full.err);
    ASSERT_EQ(err.size(), 2u) << full.err;
    EXPECT_EQ(err[0].rfind("server: log: cannot write " + name +
                               ": No space left on device; lines lost since the last notice: ",
                           0),
              0u)
        << err[0];
    EXPECT_EQ(
        err[1].rfind("server: log: closing " + name + "; lines lost since the last notice: ", 0),
        0u)
        << err[1];
    const long long lost = lost_in(err[0]) + lost_in(err[1]);
    EXPECT_GT(lost_in(err[1]), 1000);

    // Writing went on once the space came back: the file grew, and the run's
    // last lines are in it.
    EXPECT_GT(support::read_file(full.log_name).size(), full.size_before_space + 20000);
    ASSERT_FALSE(full.lines.empty());
    const std::string last_quit = "quit, UserCount:0";
    EXPECT_EQ(control.lines.back().substr(control.lines.back().size() - last_quit.size()),
              last_quit);
    EXPECT_EQ(full.lines.back().substr(full.lines.back().size() - last_quit.size()), last_quit);

    // Every line was written or counted; a line cut by the full disk shows
    // in the file as well as in the count.
    const long long kept = static_cast<long long>(full.lines.size());
    const long long wanted = static_cast<long long>(control.lines.size());
    EXPECT_GE(kept + lost, wanted);
    EXPECT_LE(kept + lost, wanted + 1);
}

}  // namespace
