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
// larger number, and runs that many loops in the one process.
TEST(PlainStartTest, OneLoopUnlessTheSiteBuildIsAskedForMore) {
    struct Case {
        const char* name;
        const char* value;
        size_t site_loops;
    };
    const Case cases[] = {{"unset", nullptr, 1}, {"one", "1", 1}, {"three", "3", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loops_test::LoopsServer server;
        server.Start(c.value, 1);
        ASSERT_TRUE(server.proc().running()) << server.Err();
        EXPECT_TRUE(loops_test::children_of(server.proc().pid()).empty());
        ASSERT_TRUE(loops_test::answered(server.port(), "/plain-start"));
        // Every loop logs straight into ./log, as the one loop always has.
        EXPECT_TRUE(support::wait_until(
            [&] { return server.Log().find("Server start") != std::string::npos; }));
        server.proc().signal(SIGTERM);
        EXPECT_TRUE(support::exited_with(server.proc().wait_exit(20s), 0)) << server.Err();
        EXPECT_FALSE(std::filesystem::exists(server.dir() / "log/0"));
        const auto accepted = server.AcceptedByLoop();
        const size_t loops = SITE_PROFILE ? c.site_loops : 1;
        // One loop names no loop; several name each, the one client counted
        // once among them.
        ASSERT_EQ(accepted.size(), loops > 1 ? loops : 0u);
        long total = 0;
        for (const auto& [loop, clients] : accepted) total += clients;
        EXPECT_EQ(total, loops > 1 ? 1 : 0);
    }
}

}  // namespace
