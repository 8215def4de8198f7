// The site in headless Chromium: the page's own script checks what a visitor
// would see (styles, scripts, images, data, fonts, names) and writes the
// results into the page, which Chromium dumps once the page has settled.
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/site/site_fixture.h"

namespace site_test {
namespace {

// The same visit over IPv4 and over IPv6 alone, as SERVER_LISTEN sets it.
struct Network {
    const char* name;
    const char* host;
    std::vector<std::string> env;
};

class BrowserTest : public ::testing::TestWithParam<Network> {
  protected:
    void SetUp() override {
        if (std::string(GetParam().host) == "[::1]" && !support::have_ipv6_loopback()) {
            GTEST_SKIP() << "this machine has no ::1";
        }
        server_.UseEnvironment(GetParam().env);
        server_.UseHost(GetParam().host);
        server_.Start();
    }
    void TearDown() override { server_.StopAndCheck(); }

    // The dumped page after both visits; empty when Chromium failed.
    std::string Visit(const std::string& path) {
        support::TempDir profile;
        std::vector<std::string> argv = support::headless_chromium(profile.path());
        argv.push_back("--virtual-time-budget=20000");
        argv.push_back("--dump-dom");
        argv.push_back(server_.Url(path));
        const ProgramRun run = RunProgram(argv, std::chrono::seconds(90), profile.path());
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out;
    }

    TestSite site_;
    SiteServer server_;
};

TEST_P(BrowserTest, ServesASiteAsABrowserNeedsIt) {
    const std::string dom = Visit(site_.base());
    const auto results = support::all_between(dom, "<pre id=\"result\">", "</pre>");
    ASSERT_EQ(results.size(), 1u) << dom;
    // Both visits see the same page; the second is the reload.
    for (const char* visit : {"first.", "second."}) {
        SCOPED_TRACE(visit);
        const std::string v = visit;
        const std::pair<std::string, std::string> expected[] = {
            {"classic", "true"},
            {"module", "true"},
            {"color", "rgb(1, 2, 3)"},
            {"png", "3"},
            {"svg", "64"},
            {"json-type", "application/json"},
            {"json", "7"},
            {"font", "loaded"},
            {"space", "200 a page with a space"},
            {"utf8", "200 caf\xc3\xa9 page"},
            {"root", "200 text/html; charset=utf-8"},
            {"coded", "3000 true"},
            {"sibling", "sibling"},
            {"latin1", "caf\xc3\xa9 latin"},
        };
        for (const auto& [key, value] : expected) {
            SCOPED_TRACE(key);
            EXPECT_NE(results[0].find(v + key + "=" + value + "\n"), std::string::npos)
                << results[0];
        }
    }
    EXPECT_NE(results[0].find("first.navigation=navigate"), std::string::npos) << results[0];
    EXPECT_NE(results[0].find("second.navigation=reload"), std::string::npos) << results[0];

    // The browser asked for what the page names, queries and escapes
    // included, and revalidated the page itself on the reload.
    const auto lines_logged = server_.AccessLines();
    auto answered = [&](const std::string& target, int status) {
        for (const auto& l : lines_logged) {
            if (l.target == target && l.status == status) return true;
        }
        return false;
    };
    const std::string b = site_.base();
    EXPECT_TRUE(answered(b, 200));
    EXPECT_TRUE(answered(b, 304)) << "the reload was not revalidated";
    EXPECT_TRUE(answered(b + "css/site.css?v=2", 200));
    EXPECT_TRUE(answered(b + "js/app.mjs", 200));
    EXPECT_TRUE(answered(b + "data/info.json?v=3", 200));
    EXPECT_TRUE(answered(b + "my%20file.html", 200));
    EXPECT_TRUE(answered(b + "caf%C3%A9.html", 200));
    EXPECT_TRUE(answered("/", 200));
    EXPECT_TRUE(answered(b + "data/big.json", 200));
    for (const auto& l : lines_logged) {
        EXPECT_TRUE(l.status == 200 || l.status == 304 || l.target == "/favicon.ico")
            << l.target << " " << l.status;
    }
}

INSTANTIATE_TEST_SUITE_P(Networks, BrowserTest,
                         ::testing::Values(Network{"IPv4", "127.0.0.1", {}},
                                           Network{
                                               "IPv6", "[::1]", {"SERVER_LISTEN=[::1]:{PORT}"}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace site_test
