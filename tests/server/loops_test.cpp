// How many loops a SERVER_LOOPS value asks for, and what a plain start does
// with it in each build: the default build always runs one loop in one
// process, its log in ./log itself.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "check/build_profile.h"
#include "server/settings.h"
#include "server/site_startup.h"
#include "tests/server/loops_support.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;

namespace {

int CpusOfThisProcess() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    return CPU_COUNT(&set);
}

TEST(ParseLoopsTest, ReadsTheNumberOrTheCpusAndRefusesTheRest) {
    const int cpus = std::min(CpusOfThisProcess(), MAX_LOOPS);
    struct Case {
        const char* name;
        const char* value;
        std::optional<int> loops;
    };
    const Case cases[] = {
        {"unset", nullptr, 1},
        {"empty", "", cpus},
        {"auto", "auto", cpus},
        {"one", "1", 1},
        {"four", "4", 4},
        {"the most", "256", 256},
        {"one too many", "257", std::nullopt},
        {"far too many", "99999999999", std::nullopt},
        {"zero", "0", std::nullopt},
        {"negative", "-2", std::nullopt},
        {"plus sign", "+2", std::nullopt},
        {"trailing text", "4x", std::nullopt},
        {"leading space", " 4", std::nullopt},
        {"word", "many", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int loops = -7;
        const bool ok = parse_loops(c.value, &loops);
        EXPECT_EQ(ok, c.loops.has_value());
        EXPECT_EQ(loops, c.loops.value_or(-7)) << "a refused value must leave the count alone";
    }
}

// Unset and 1 give one loop in both builds; only the site build reads a
// larger number.
TEST(PlainStartTest, OneLoopUnlessTheSiteBuildIsAskedForMore) {
    struct Case {
        const char* name;
        const char* value;
        size_t site_children;
    };
    const Case cases[] = {{"unset", nullptr, 0}, {"one", "1", 0}, {"three", "3", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loops_test::LoopsServer server;
        server.Start(c.value, SITE_PROFILE ? std::max<size_t>(c.site_children, 1) : 1);
        ASSERT_TRUE(server.proc().running()) << server.Err();
        const size_t children = SITE_PROFILE ? c.site_children : 0;
        EXPECT_EQ(loops_test::children_of(server.proc().pid()).size(), children);
        ASSERT_TRUE(loops_test::answered(server.port(), "/plain-start"));
        if (children == 0) {
            // The one loop logs straight into ./log, as it always has.
            EXPECT_TRUE(support::wait_until(
                [&] { return server.LogOf("").find("Server start") != std::string::npos; }));
            EXPECT_FALSE(std::filesystem::exists(server.dir() / "log/0"));
        }
        server.proc().signal(SIGTERM);
        EXPECT_TRUE(support::exited_with(server.proc().wait_exit(20s), 0)) << server.Err();
    }
}

}  // namespace
