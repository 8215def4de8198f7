// The real server answering from the files it keeps open: a file served once
// and then replaced, rewritten, removed or closed to others is answered as it
// is now at the very next request, however soon it comes.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "tests/site/site_fixture.h"

namespace site_test {
namespace {

class OpenFilesServedTest : public ::testing::Test {
  protected:
    void SetUp() override { server_.Start(); }
    void TearDown() override { server_.StopAndCheck(); }

    RawResponse Ask(const std::string& target) {
        return ParseResponse(Exchange(server_.port(), Request(target)));
    }

    TestSite site_;
    SiteServer server_;
};

TEST_F(OpenFilesServedTest, AFileServedOnceIsNeverServedAsItWasAfterAChange) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> change;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"rewritten in place, same size",
         [](const std::string& p) { support::write_file(p, "version B"); }, 200, "version B"},
        {"rewritten in place, longer",
         [](const std::string& p) { support::write_file(p, "version A, longer"); }, 200,
         "version A, longer"},
        {"replaced by a rename",
         [](const std::string& p) {
             support::write_file(p + ".new", "the new one");
             ASSERT_EQ(std::rename((p + ".new").c_str(), p.c_str()), 0);
         },
         200, "the new one"},
        {"removed", [](const std::string& p) { ASSERT_EQ(unlink(p.c_str()), 0); }, 404, ""},
        {"made unreadable to others",
         [](const std::string& p) { ASSERT_EQ(chmod(p.c_str(), 0640), 0); }, 403, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = site_.path("changing.html");
        support::write_file(path, "version A");
        const std::string target = site_.base() + "changing.html";
        // Twice: the second answer comes from the descriptor kept open.
        for (int i = 0; i < 2; ++i) {
            const RawResponse before = Ask(target);
            ASSERT_EQ(before.status, 200) << before.bytes;
            ASSERT_EQ(before.body, "version A");
        }
        ASSERT_TRUE(support::wait_for_file_clock(path));
        c.change(path);
        const RawResponse after = Ask(target);
        EXPECT_EQ(after.status, c.status) << after.bytes;
        if (c.status == 200) {
            EXPECT_EQ(after.body, c.body);
        }
        unlink(path.c_str());
    }
}

// A refusal is walked again at every request: the file that was closed to
// others, or missing, is served as soon as it may be.
TEST_F(OpenFilesServedTest, AFileOpenedToOthersOrPutInPlaceIsServedAtOnce) {
    const std::string path = site_.path("later.html");
    const std::string target = site_.base() + "later.html";
    EXPECT_EQ(Ask(target).status, 404);
    support::write_file(path, "now here", 0640);
    EXPECT_EQ(Ask(target).status, 403);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    const RawResponse served = Ask(target);
    EXPECT_EQ(served.status, 200) << served.bytes;
    EXPECT_EQ(served.body, "now here");
    unlink(path.c_str());
}

}  // namespace
}  // namespace site_test
