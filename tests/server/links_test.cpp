// Links on the wire, in both builds: a link whose end others could read but
// not reach (a folder on its way that others may not pass) is refused as the
// same file named directly is, asked for with curl of the real server.
//
// The server runs in a mount namespace of its own with a temporary folder
// bound over its document root (root only), and serves that folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/server/server_process.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;

namespace {

class LinksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "binding a folder over the document root needs root";
        ASSERT_EQ(chmod(docs_.path().c_str(), 0755), 0);
        ASSERT_EQ(mkdir((docs_ / "secretdir").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((docs_ / "open").c_str(), 0755), 0);
        support::write_file(docs_ / "secretdir/f.txt", "SECRET behind a closed folder");
        support::write_file(docs_ / "open/f.txt", "in an open folder");
        // Absolute links name the root as the server sees it.
        const std::string root = DOC_ROOT_DIR;
        Link("secretdir/f.txt", "link");
        Link(root + "/secretdir/f.txt", "absolute-link");
        Link("../secretdir/f.txt", "open/up-link");
        Link("link", "link-to-link");
        Link("open/f.txt", "open-link");
        ASSERT_EQ(chmod((docs_ / "secretdir").c_str(), 0700), 0);
        server_.ServeFolder(docs_.path(), root);
        server_.Start();
        started_ = !HasFatalFailure();
    }
    void TearDown() override {
        if (!started_) return;
        EXPECT_TRUE(support::exited_with(server_.Stop(), 0)) << server_.Err();
        const std::string err = server_.Err();
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    }

    void Link(const std::string& to, const std::string& name) {
        ASSERT_EQ(symlink(to.c_str(), (docs_ / name).c_str()), 0) << name;
    }

    support::TempDir docs_;
    ServerProcess server_;
    bool started_ = false;
};

TEST_F(LinksTest, ALinkPastAFolderOthersMayNotPassIsRefusedLikeTheFileItself) {
    struct Case {
        const char* target;
        const char* status;
        const char* body;  // for 200
    };
    const Case cases[] = {
        {"/secretdir/f.txt", "403", nullptr},        {"/link", "403", nullptr},
        {"/absolute-link", "403", nullptr},          {"/open/up-link", "403", nullptr},
        {"/link-to-link", "403", nullptr},           {"/open-link", "200", "in an open folder"},
        {"/open/f.txt", "200", "in an open folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        support::TempDir tmp;
        support::ChildProcess curl(
            {"curl", "-sS", "--max-time", "5", "-o", tmp / "body", "-w", "%{http_code}",
             "http://127.0.0.1:" + std::to_string(server_.port()) + c.target},
            tmp.path(), tmp / "out", tmp / "err");
        const auto status = curl.wait_exit(20s);
        ASSERT_TRUE(support::exited_with(status, 0)) << support::read_file(tmp / "err");
        EXPECT_EQ(support::read_file(tmp / "out"), c.status);
        const std::string body = support::read_file(tmp / "body");
        EXPECT_EQ(body.find("SECRET"), std::string::npos);
        if (c.body != nullptr) {
            EXPECT_EQ(body, c.body);
        }
    }
}

}  // namespace
