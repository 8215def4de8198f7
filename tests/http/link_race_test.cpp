// A link swapped under a client that keeps fetching it: between a file that
// may be served and one the rules refuse, and between a folder others may
// pass and one they may not. Whatever the timing, the refused bytes never
// reach the client.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/http/conn_fixture.h"

namespace conn_test {
namespace {

// Files up to a quarter of the budget are kept; the served file is larger,
// so every response maps it afresh from what resolution opened.
constexpr size_t CACHE_BUDGET = 64 * 1024;

class LinkRaceTest : public ConnTest {
  protected:
    void SetUp() override {
        ConnTest::SetUp();
        cache_ = std::make_unique<map_cache>(CACHE_BUDGET);
        loop_.files = cache_.get();
    }
    void TearDown() override {
        ConnTest::TearDown();
        cache_.reset();
    }

    std::unique_ptr<map_cache> cache_;
};

TEST_F(LinkRaceTest, SwappedLinkNeverServesWhatTheRulesRefuse) {
    const std::string allowed(CACHE_BUDGET, 'p');
    const std::string refused = "SECRET-BYTES";
    MakeDir(Root("shared"));
    MakeFile(Root("shared/public.html"), allowed, 0644);
    MakeFile(Root("shared/private.html"), refused, 0600);
    MakeDir(Root("open"));
    MakeDir(Root("closed"));
    MakeFile(Root("open/page.html"), allowed, 0644);
    MakeFile(Root("closed/page.html"), refused + std::string(CACHE_BUDGET, 's'), 0644);
    ASSERT_EQ(chmod(Root("closed").c_str(), 0700), 0);

    struct Case {
        const char* name;
        const char* link;    // swapped between the two targets below
        const char* served;  // a target the rules allow
        const char* denied;  // a target the rules refuse
        const char* request_target;
    };
    const Case cases[] = {
        {"a link to a file", "shared/current", "public.html", "private.html", "/shared/current"},
        {"a link to a folder", "door", "open", "closed", "/door/page.html"},
    };
    // The design's exact bytes; the site build's heads carry more, so there
    // the status line and the body decide.
    const std::string ok_head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(allowed.size()) +
        "\r\nContent-Type:text/html\r\nConnection: keep-alive\r\n\r\n";
    const std::string denied_page =
        "HTTP/1.1 403 Forbidden\r\nContent-Length: 57\r\nContent-Type:text/html\r\n"
        "Connection: keep-alive\r\n\r\n"
        "You do not have permission to get file from this server.\n";
    auto served_whole = [&](const std::string& response, const std::string& body) {
        if (!SITE_PROFILE) return response == ok_head + allowed;
        return response.rfind("HTTP/1.1 200 ", 0) == 0 && body == allowed;
    };
    auto was_refused = [&](const std::string& response) {
        if (!SITE_PROFILE) return response == denied_page;
        return response.rfind("HTTP/1.1 403 ", 0) == 0;
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string link = Root(c.link);
        const std::string spare = link + ".next";
        ASSERT_EQ(symlink(c.served, link.c_str()), 0);
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            // rename() puts the new link in place in one step: the name is
            // always there, leading to one target or the other.
            for (long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                unlink(spare.c_str());
                if (symlink(i % 2 ? c.served : c.denied, spare.c_str()) != 0) break;
                if (rename(spare.c_str(), link.c_str()) != 0) break;
            }
        });

        const std::string request = std::string("GET ") + c.request_target +
                                    " HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n";
        int served = 0;
        int denied = 0;
        int other = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int round = 0; round < 20000 && std::chrono::steady_clock::now() < deadline; ++round) {
            const std::string response = Serve(request);
            EXPECT_EQ(response.find("SECRET"), std::string::npos) << "round " << round;
            const size_t head_end = response.find("\r\n\r\n");
            const std::string body =
                head_end == std::string::npos ? "" : response.substr(head_end + 4);
            if (served_whole(response, body)) {
                ++served;
            } else if (was_refused(response)) {
                ++denied;
            } else {
                ++other;
            }
            if (round >= 2000 && served > 0 && denied > 0) break;
        }
        stop = true;
        swapper.join();
        unlink(spare.c_str());
        unlink(link.c_str());
        EXPECT_EQ(other, 0);
        // Both ways were taken: the swap really raced the fetches.
        EXPECT_GT(served, 0);
        EXPECT_GT(denied, 0);
    }
    chmod(Root("closed").c_str(), 0755);
}

}  // namespace
}  // namespace conn_test
