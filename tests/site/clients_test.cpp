// The site with the real clients people point at a server: curl, wget,
// ApacheBench and h2load, each run to its end with a deadline.
#include <string>

#include "tests/site/site_fixture.h"

namespace site_test {
namespace {

// Every test gets a site and a server of its own, since gtest builds a fresh fixture object each
// time. The counts of connections and access lines asserted below rely on that: no other test's
// clients show up in them.
class ClientsTest : public ::testing::Test {
  protected:
    void SetUp() override { server_.Start(); }
    void TearDown() override { server_.StopAndCheck(); }

    // `name` is relative to the site's base, which already ends in a slash. An empty name gives
    // the base itself, where the wget mirror starts.
    std::string Url(const std::string& name) const { return server_.Url(site_.base() + name); }

    TestSite site_;
    SiteServer server_;
};

TEST_F(ClientsTest, CurlHeadShowsTheHeadersOfAGet) {
    // curl's own limit of 5 seconds is shorter than the 30 of the run, so a stalled server ends in
    // curl's error text, not in a killed program.
    const ProgramRun run =
        RunProgram({"curl", "-sS", "-I", "--max-time", "5", Url("index.html")}, 30s);
    ASSERT_EQ(run.status, 0) << run.err;
    // The flag marks an answer to HEAD: its Content-Length counts bytes that do not follow.
    const RawResponse head = ParseResponse(run.out, true);
    EXPECT_EQ(head.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(head.Header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(head.Header("content-length"), std::to_string(site_.content("index.html").size()));
    EXPECT_EQ(head.Header("accept-ranges"), "bytes");
    EXPECT_EQ(head.Header("x-content-type-options"), "nosniff");
    for (const char* name : {"date", "last-modified", "etag"}) {
        EXPECT_TRUE(head.Has(name)) << name << " missing in\n" << run.out;
    }
    EXPECT_EQ(head.body, "");
}

TEST_F(ClientsTest, CurlResumesAPartialDownloadByteForByte) {
    support::TempDir out;
    const std::string& whole = site_.content("big.bin");
    const std::string part = out / "big.bin";
    // With `-C -` curl takes the offset from the size of the output file, so this prefix makes it
    // ask for the bytes from 1234567 on.
    support::write_file(part, whole.substr(0, 1234567));
    const ProgramRun run = RunProgram({"curl", "-sS", "--max-time", "20", "-C", "-", "-o", part,
                                       "-w", "%{http_code} %{size_download}", Url("big.bin")},
                                      60s);
    ASSERT_EQ(run.status, 0) << run.err;
    // The body goes to the file, so stdout holds just the `-w` text. The size counts what this
    // transfer brought, which shows that the first part was not sent again.
    EXPECT_EQ(run.out, "206 " + std::to_string(whole.size() - 1234567));
    EXPECT_TRUE(support::read_file(part) == whole) << "the resumed file differs";

    // Resuming a complete file asks for nothing the file has: 416, and curl
    // knows the download is done.
    const ProgramRun again =
        RunProgram({"curl", "-sS", "--max-time", "20", "-C", "-", "-o", part, Url("big.bin")}, 60s);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(support::read_file(part) == whole);
}

TEST_F(ClientsTest, CurlHttp10IsAnsweredAndClosed) {
    const ProgramRun run =
        RunProgram({"curl", "-sS", "-i", "--http1.0", "--max-time", "5", Url("notes.txt")}, 30s);
    ASSERT_EQ(run.status, 0) << run.err;
    // `-i` puts the head in front of the body on stdout, so the output parses like a raw response.
    const RawResponse r = ParseResponse(run.out);
    EXPECT_EQ(r.status, 200) << run.out;
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, site_.content("notes.txt"));
    EXPECT_EQ(r.Header("connection"), "close");
}

TEST_F(ClientsTest, WgetMirrorsTheWholeSite) {
    support::TempDir mirror;
    // `-nH` leaves the host out of the saved paths and `nocontrol` keeps the non-ASCII bytes of
    // file names as they are. Without `robots=off` wget would also ask for /robots.txt, and the
    // check on the access lines expects 200 throughout.
    const ProgramRun run =
        RunProgram({"wget", "-q", "-r", "-np", "-nH", "--restrict-file-names=nocontrol", "-e",
                    "robots=off", "--timeout=10", "--tries=1", "-P", mirror.path(), Url("")},
                   120s);
    ASSERT_EQ(run.status, 0) << run.err;
    // Drops the leading slash of the base but keeps the trailing one, so a file's name can be
    // appended directly.
    const std::string top = mirror / site_.base().substr(1);
    for (const auto& [name, content] : site_.files()) {
        SCOPED_TRACE(name);
        // The stylesheet is linked with a cache-busting query, and wget
        // keeps the query in the name it saves.
        const std::string got = support::file_exists(top + name) ? top + name : top + name + "?v=2";
        ASSERT_TRUE(support::file_exists(got));
        EXPECT_TRUE(support::read_file(got) == content);
    }
    // Every request of the mirror was answered whole, and nothing came
    // from a link the pages do not name.
    EXPECT_FALSE(support::file_exists(top + "out-link.txt"));
    const auto lines = server_.AccessLines();
    // A lower bound, because one file may be fetched under more than one address.
    EXPECT_GE(lines.size(), site_.files().size());
    for (const auto& l : lines) EXPECT_EQ(l.status, 200) << l.target;
}

TEST_F(ClientsTest, ApacheBenchKeepsHttp10ConnectionsAlive) {
    // `-k` asks for keep-alive over HTTP/1.0, where closing is the default. With 8 clients that
    // makes about 250 requests on each connection.
    const ProgramRun run = RunProgram(
        {"ab", "-k", "-q", "-n", "2000", "-c", "8", "-s", "10", Url("index.html")}, 120s);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Complete requests:      2000"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Failed requests:        0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Keep-Alive requests:    2000"), std::string::npos) << run.out;
    // ab prints this line only when there were such responses, so its absence is the check.
    EXPECT_EQ(run.out.find("Non-2xx responses"), std::string::npos) << run.out;
    // A client can have its answer before the access line is readable, so all 2000 are awaited
    // before the loop goes through them.
    EXPECT_TRUE(server_.WaitForAccess(site_.base() + "index.html", 2000));
    for (const auto& l : server_.AccessLines()) {
        EXPECT_EQ(l.status, 200);
        EXPECT_EQ(l.request, "GET " + site_.base() + "index.html HTTP/1.0");
        EXPECT_EQ(l.user_agent, "ApacheBench/2.3");
    }
    // The start-up probe was the first connection.
    EXPECT_TRUE(support::wait_until([&] { return server_.Accepted() >= 2; }));
    // At most one connection for each of the 8 clients; without keep-alive there would be about
    // 2000.
    EXPECT_LE(server_.Accepted() - 1, 8u) << "connections were not kept";
}

TEST_F(ClientsTest, H2loadKeepsHttp11ConnectionsWithoutAConnectionHeader) {
    // `--h1` makes h2load speak HTTP/1.1, where a connection persists by default. Each of the 4
    // clients sends 500 requests.
    const ProgramRun run = RunProgram(
        {"h2load", "--h1", "-n", "2000", "-c", "4", "-T", "10", Url("css/site.css")}, 120s);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("requests: 2000 total, 2000 started, 2000 done, 2000 succeeded, 0 "
                           "failed, 0 errored"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("status codes: 2000 2xx"), std::string::npos) << run.out;
    EXPECT_TRUE(server_.WaitForAccess(site_.base() + "css/site.css", 2000));
    // The start-up probe was the first connection.
    EXPECT_TRUE(support::wait_until([&] { return server_.Accepted() >= 5; }));
    EXPECT_EQ(server_.Accepted() - 1, 4u) << "each of the 4 clients should use one connection";
}

}  // namespace
}  // namespace site_test
