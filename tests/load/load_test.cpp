// The load and fault suite: the real server under thousands of clients,
// hostile ones among them, for minutes in all. Each case prints its figure
// on a line that starts with "[ FIGURE ]" (and appends it to the file that
// LOAD_FIGURES names, when set).
//
// LOAD_SCALE (default 1) shortens every duration and count, for slow builds
// such as ThreadSanitizer's; the million-request case also scales down on
// machines with fewer than 8 cores. Every figure says what was run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/load/load_client.h"
#include "tests/server/server_process.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;

namespace {

const std::string kRoot = DOC_ROOT_DIR;

double Scale() {
    const char* s = std::getenv("LOAD_SCALE");
    const double v = s ? std::atof(s) : 1.0;
    return v > 0 ? v : 1.0;
}

long long Scaled(long long n) { return std::max(1LL, static_cast<long long>(n * Scale())); }

std::chrono::milliseconds Scaled(std::chrono::milliseconds d) {
    return std::chrono::milliseconds(Scaled(static_cast<long long>(d.count())));
}

void Figure(const std::string& text) {
    std::printf("[ FIGURE ] %s\n", text.c_str());
    std::fflush(stdout);
    if (const char* path = std::getenv("LOAD_FIGURES")) {
        std::ofstream(path, std::ios::app) << text << "\n";
    }
}

std::string Fixed(double v, int digits = 1) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// This process holds thousands of client sockets.
void RaiseDescriptorLimit() {
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int DescriptorLimit() {
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<int>(limit.rlim_max);
}

// ---- the document root -------------------------------------------------------

std::string Pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    std::mt19937 rng(seed);
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
}

struct Site {
    std::string small = Pattern(1000, 1);
    std::string medium = Pattern(64 * 1024, 2);
    std::string big = Pattern(3 * 1024 * 1024, 3);
};

// The suite's files sit beside the copy of resources/ that the build made.
const Site& PrepareSite() {
    static const Site site;
    static bool done = false;
    if (!done) {
        support::write_file(kRoot + "/load_small.html", site.small);
        support::write_file(kRoot + "/load_medium.html", site.medium);
        support::write_file(kRoot + "/load_big.bin", site.big);
        support::write_file(kRoot + "/load_empty.html", "");
        support::write_file(kRoot + "/load_private.html", "private\n", 0640);
        std::filesystem::create_directories(kRoot + "/load_folder");
        std::filesystem::create_directories(kRoot + "/load_closed");
        support::write_file(kRoot + "/load_closed/inside.html", "inside\n");
        chmod((kRoot + "/load_closed").c_str(), 0700);
        done = true;
    }
    return site;
}

const std::string kBody400 =
    "Your request has bad syntax or is inherently impossible to satisfy.\n";
const std::string kBody403 = "You do not have permission to get file from this server.\n";
const std::string kBody404 = "The requested file was not found on this server.\n";

std::string Request(const std::string& target, bool keep_alive, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           (keep_alive ? "Connection: keep-alive\r\n" : "") + extra + "\r\n";
}

load::Kind KeptAlive(const std::string& name, const std::string& target, int status,
                     const std::string& body, int weight) {
    return {name,
            Request(target, true),
            load::response(status, body, true),
            load::End::KeepAlive,
            false,
            weight};
}

// Every kind of request the server knows, with the exact answer to each.
std::vector<load::Kind> EveryKind(const Site& site) {
    using load::End;
    std::string noise;
    std::mt19937 rng(7);
    for (int i = 0; i < 1500; ++i) noise += static_cast<char>(rng());
    return {
        KeptAlive("small", "/load_small.html", 200, site.small, 40),
        {"small, closing", Request("/load_small.html", false),
         load::response(200, site.small, false), End::ServerCloses, false, 2},
        KeptAlive("medium", "/load_medium.html", 200, site.medium, 8),
        {"big", Request("/load_big.bin", false), load::response(200, site.big, false),
         End::ServerCloses, false, 1},
        KeptAlive("empty", "/load_empty.html", 200, "", 3),
        KeptAlive("missing", "/load_missing.html", 404, kBody404, 8),
        KeptAlive("private", "/load_private.html", 403, kBody403, 3),
        KeptAlive("behind a closed folder", "/load_closed/inside.html", 403, kBody403, 2),
        KeptAlive("dot segment", "/x/../load_small.html", 403, kBody403, 2),
        KeptAlive("folder", "/load_folder", 400, kBody400, 2),
        KeptAlive("absolute form", "http://127.0.0.1/load_small.html", 200, site.small, 2),
        {"with a body", Request("/load_small.html", true, "Content-Length: 5\r\n") + "abcde",
         load::response(200, site.small, true), End::KeepAlive, false, 2},
        {"bad request line", "GET /load_small.html HTTP/1.0\r\n\r\n",
         load::response(400, kBody400, false), End::ServerCloses, false, 1},
        {"oversized", "GET /" + std::string(2100, 'o'), "", End::ServerCloses, false, 1},
        {"bare line feeds", "GET /load_small.html HTTP/1.1\n\n", "", End::ClientCloses, false, 1},
        {"half-closed", Request("/load_small.html", false), load::response(200, site.small, false),
         End::AnswerOrNot, true, 1},
        {"binary noise", noise, "", End::ClientCloses, false, 1},
    };
}

// ---- what the server holds ---------------------------------------------------

long ProcKb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            return std::atol(line.c_str() + field.size() + 1);
        }
    }
    return -1;
}

int Descriptors(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

// The descriptor count once it holds still: a client that left a moment
// ago may still have its file open in a worker.
int SettledDescriptors(pid_t pid) {
    int last = Descriptors(pid);
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(100ms);
        const int now = Descriptors(pid);
        if (now == last) return now;
        last = now;
    }
    return last;
}

// What each descriptor names, for a message.
std::string DescriptorList(pid_t pid) {
    std::string all;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        all += e.path().filename().string() + "=" +
               std::filesystem::read_symlink(e.path(), ec).string() + " ";
    }
    return all;
}

// How many mappings of each file below `root` the process holds.
std::map<std::string, int> MappingsBelow(pid_t pid, const std::string& root) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    std::map<std::string, int> files;
    while (std::getline(in, line)) {
        const size_t at = line.find(root + "/");
        if (at != std::string::npos) ++files[line.substr(at)];
    }
    return files;
}

std::string DescribeMappings(const std::map<std::string, int>& files) {
    std::string all;
    for (const auto& [path, n] : files) all += path + " x" + std::to_string(n) + " ";
    return all;
}

// The log file written last: the day file or its highest continuation.
std::string NewestLog(const ServerProcess& server) {
    std::string best;
    std::filesystem::file_time_type best_time{};
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(server.dir() / "log", ec)) {
        const auto t = e.last_write_time(ec);
        if (best.empty() || t > best_time) {
            best = e.path().string();
            best_time = t;
        }
    }
    return best;
}

// The end of the newest log file, cheap however long the log has grown.
std::string LogTail(const ServerProcess& server, size_t bytes = 8192) {
    const std::string path = NewestLog(server);
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    if (size <= 0) return "";
    const std::streamoff from =
        std::max<std::streamoff>(0, size - static_cast<std::streamoff>(bytes));
    in.seekg(from);
    std::string tail(static_cast<size_t>(size - from), '\0');
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    return tail;
}

// The user count of the last connection line in the log: "userCount:" ends
// a line of a client let in, "UserCount:" one of a client gone.
int LastUserCount(const ServerProcess& server) {
    const std::string tail = LogTail(server);
    const size_t in = tail.rfind("userCount:");
    const size_t quit = tail.rfind("UserCount:");
    size_t at = in;
    if (quit != std::string::npos && (in == std::string::npos || quit > in)) at = quit;
    if (at == std::string::npos) return -1;
    return std::atoi(tail.c_str() + at + 10);
}

bool WaitForUsers(const ServerProcess& server, int users, std::chrono::milliseconds limit) {
    return support::wait_until([&] { return LastUserCount(server) == users; }, limit);
}

// Makes the run connect every client before any asks, paced to what the
// server has let in; `all_in` tells whether it let in every one.
void ConnectAllFirst(load::Plan& plan, const ServerProcess& server, bool& all_in) {
    const int connections = plan.connections;
    plan.when_connected = [&server, &all_in, connections] {
        all_in = WaitForUsers(server, connections, 60s);
    };
    plan.let_in = [&server] { return LastUserCount(server); };
}

void ExpectNoSanitizerReport(const ServerProcess& server) {
    const std::string err = server.Err();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err.substr(0, 4000);
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err.substr(0, 4000);
}

std::string Describe(const load::Report& r) {
    return std::to_string(r.done) + " exchanges in " + Fixed(r.seconds) + " s (" +
           Fixed(r.done / std::max(r.seconds, 1e-9), 0) + "/s), " +
           std::to_string(r.connections_opened) + " connections, slowest " +
           Fixed(r.max_latency_ms, 0) + " ms";
}

void ExpectClean(const load::Report& r) {
    EXPECT_EQ(r.wrong, 0) << r.first_problem;
    EXPECT_EQ(r.connect_errors, 0) << r.first_problem;
    EXPECT_EQ(r.cut_short, 0) << r.first_problem;
    EXPECT_EQ(r.timeouts, 0) << r.first_problem;
}

class LoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        RaiseDescriptorLimit();
        site_ = &PrepareSite();
    }

    void StartServer(ServerProcess& server, const std::string& program = SERVER_BIN) {
        server.UseProgram(program);
        server.DiscardOutput();
        server.Start();
    }

    void StopServer(ServerProcess& server) {
        EXPECT_TRUE(support::exited_with(server.Stop(), 0)) << server.Err().substr(0, 4000);
        ExpectNoSanitizerReport(server);
    }

    const Site* site_ = nullptr;
};

// ---- the cases ---------------------------------------------------------------

TEST_F(LoadTest, TenThousandKeptAliveConnectionsAreAllAnsweredCorrectly) {
    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(StartServer(server));
    const int connections = static_cast<int>(Scaled(10000));
    load::Plan plan;
    plan.port = server.port();
    plan.connections = connections;
    plan.duration = Scaled(std::chrono::milliseconds(30000));
    plan.source_addresses = 8;
    plan.exchange_limit = 20s;
    plan.kinds = {KeptAlive("small", "/load_small.html", 200, site_->small, 8),
                  KeptAlive("medium", "/load_medium.html", 200, site_->medium, 1),
                  KeptAlive("missing", "/load_missing.html", 404, kBody404, 1)};
    // All in first, then all at once: a loop busy with thousands of
    // clients takes one new client per round of events.
    bool all_in = false;
    ConnectAllFirst(plan, server, all_in);
    const load::Report r = load::run(plan);
    EXPECT_TRUE(all_in) << "last user count " << LastUserCount(server);
    ExpectClean(r);
    EXPECT_GE(r.by_kind.count("small") ? r.by_kind.at("small") : 0, connections)
        << "every connection asked at least once";
    const long peak = ProcKb(server.proc().pid(), "VmHWM");
    Figure(std::to_string(connections) + " kept-alive connections from 8 source addresses for " +
           Fixed(plan.duration.count() / 1000.0, 0) + " s: " + Describe(r) +
           ", no error; server peak RSS " + Fixed(peak / 1024.0) + " MiB");
    EXPECT_TRUE(WaitForUsers(server, 0, 60s));
    StopServer(server);
}

TEST_F(LoadTest, IdleConnectionsUpToTheDescriptorLimitAreClosedByTheirTimers) {
    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(StartServer(server));
    // What the server may hold, less room for its own descriptors and the
    // file it maps; this process needs as many.
    const int connections =
        static_cast<int>(std::min<long long>(Scaled(DescriptorLimit() - 1000), 60000));
    load::Plan plan;
    plan.port = server.port();
    plan.connections = connections;
    plan.exchanges = connections;
    plan.source_addresses = 8;
    plan.exchange_limit = 60s;
    // Nothing is sent; the server's timer ends each connection.
    plan.kinds = {{"idle", "", "", load::End::ServerCloses, false, 1}};
    bool all_in = false;
    ConnectAllFirst(plan, server, all_in);
    const load::Report r = load::run(plan);
    EXPECT_TRUE(all_in) << "last user count " << LastUserCount(server);
    ExpectClean(r);
    EXPECT_EQ(r.done, connections);
    // 25 s after the accept, found by a tick up to 5 s later; whole seconds.
    EXPECT_GE(r.min_life_ms, 23000);
    EXPECT_LE(r.max_life_ms, 40000);
    EXPECT_TRUE(WaitForUsers(server, 0, 10s)) << "last user count " << LastUserCount(server);
    const std::string log = server.Log();
    EXPECT_EQ(support::count_of(log, ") in, userCount:"), static_cast<size_t>(connections) + 1);
    EXPECT_EQ(support::count_of(log, "Clients is full!"), 0u);
    Figure(std::to_string(connections) + " idle connections (descriptor limit " +
           std::to_string(DescriptorLimit()) + "): all accepted, all closed by their timers " +
           Fixed(r.min_life_ms / 1000) + " to " + Fixed(r.max_life_ms / 1000) +
           " s after connecting; user count back to 0; server peak RSS " +
           Fixed(ProcKb(server.proc().pid(), "VmHWM") / 1024.0) + " MiB");
    StopServer(server);
}

TEST_F(LoadTest, AFullTableRefusesNewClientsAtOnce) {
    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(StartServer(server, CAPPED_SERVER_BIN));
    std::vector<int> in;
    for (int i = 0; i < CLIENT_CAP; ++i) in.push_back(support::connect_loopback(server.port()));
    ASSERT_TRUE(WaitForUsers(server, CLIENT_CAP, 10s));
    constexpr int kRefused = 5;
    for (int i = 0; i < kRefused; ++i) {
        const int fd = support::connect_loopback(server.port());
        ASSERT_GE(fd, 0);
        // Closed at once, without a byte, and never counted.
        EXPECT_EQ(support::recv_for(fd, 5s), "");
        close(fd);
    }
    ASSERT_TRUE(support::wait_until(
        [&] { return support::count_of(server.Log(), "Clients is full!") == kRefused; }));
    std::string log = server.Log();
    EXPECT_EQ(support::count_of(log, "[warn] : Clients is full!"), static_cast<size_t>(kRefused));
    EXPECT_EQ(support::count_of(log, "userCount:" + std::to_string(CLIENT_CAP + 1)), 0u);
    EXPECT_EQ(support::count_of(log, "] in!"), static_cast<size_t>(CLIENT_CAP) + 1);
    // A place freed is a place for the next client.
    close(in.back());
    in.pop_back();
    ASSERT_TRUE(WaitForUsers(server, CLIENT_CAP - 1, 10s));
    const int late = support::connect_loopback(server.port());
    ASSERT_TRUE(support::send_all(late, Request("/load_small.html", false)));
    EXPECT_EQ(support::recv_for(late, 5s), load::response(200, site_->small, false));
    close(late);
    for (int fd : in) close(fd);
    Figure("table capped at " + std::to_string(CLIENT_CAP) + " by the test's setting: " +
           std::to_string(kRefused) + " more clients refused at once with \"Clients is full!\", " +
           "the next after a close served");
    StopServer(server);
}

// Hostile clients beside a control client that must keep getting correct
// answers within a second.
void RunHostiles(int port, std::atomic<bool>& stop, std::vector<std::thread>& threads,
                 std::atomic<long long>& acts) {
    auto every = [&](std::chrono::milliseconds pause, auto act) {
        threads.emplace_back([&stop, &acts, pause, act] {
            while (!stop) {
                act();
                acts.fetch_add(1);
                std::this_thread::sleep_for(pause);
            }
        });
    };
    const std::string big = Request("/load_big.bin", true);
    // Gone in the middle of a large response, with a reset.
    for (int i = 0; i < 4; ++i) {
        every(20ms, [port, big] {
            const int fd = support::connect_loopback(port);
            if (fd < 0) return;
            support::send_all(fd, big);
            support::recv_for(fd, 200ms, 100000);
            const linger abort_close{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
            close(fd);
        });
    }
    // Slow readers: a large response taken a little at a time.
    for (int i = 0; i < 8; ++i) {
        every(0ms, [port, big, &stop] {
            const int fd = support::connect_loopback(port);
            if (fd < 0) return;
            support::send_all(fd, big);
            for (int k = 0; k < 30 && !stop; ++k) {
                char buf[2048];
                if (recv(fd, buf, sizeof buf, 0) <= 0) break;
                std::this_thread::sleep_for(100ms);
            }
            close(fd);
        });
    }
    // Trickled headers, one byte at a time.
    for (int i = 0; i < 8; ++i) {
        every(0ms, [port, &stop] {
            const int fd = support::connect_loopback(port);
            if (fd < 0) return;
            const std::string req = Request("/load_small.html", false);
            for (size_t k = 0; k < req.size() && !stop; ++k) {
                if (send(fd, &req[k], 1, MSG_NOSIGNAL) != 1) break;
                std::this_thread::sleep_for(300ms);
            }
            close(fd);
        });
    }
    // Half-closed right after the request.
    every(10ms, [port] {
        const int fd = support::connect_loopback(port);
        if (fd < 0) return;
        support::send_all(fd, Request("/load_small.html", false));
        shutdown(fd, SHUT_WR);
        support::recv_for(fd, 1s);
        close(fd);
    });
    // Binary noise and oversized requests.
    every(10ms, [port] {
        static thread_local std::mt19937 rng(11);
        const int fd = support::connect_loopback(port);
        if (fd < 0) return;
        std::string noise(1 + rng() % 4096, '\0');
        for (char& c : noise) c = static_cast<char>(rng());
        support::send_all(fd, noise);
        close(fd);
    });
    every(10ms, [port] {
        const int fd = support::connect_loopback(port);
        if (fd < 0) return;
        support::send_all(fd, "GET /" + std::string(3000, 'o'));
        support::recv_for(fd, 2s);
        close(fd);
    });
}

TEST_F(LoadTest, ControlClientIsAnsweredWithinASecondAmongHostileClients) {
    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(StartServer(server));
    const pid_t pid = server.proc().pid();
    const int fds_before = Descriptors(pid);
    std::atomic<bool> stop{false};
    std::atomic<long long> acts{0};
    std::vector<std::thread> hostiles;
    RunHostiles(server.port(), stop, hostiles, acts);

    // Some ordinary load beside them.
    load::Plan background;
    background.port = server.port();
    background.connections = 32;
    background.source_addresses = 4;
    background.stop = &stop;
    background.kinds = EveryKind(*site_);
    // The hostile clients' connects crowd the backlog too.
    background.exchange_limit = 40s;
    load::Report bulk;
    std::thread bulk_thread([&] { bulk = load::run(background); });

    const auto end = std::chrono::steady_clock::now() + Scaled(std::chrono::milliseconds(20000));
    const std::string want = load::response(200, site_->small, true);
    int answered = 0;
    int late = 0;
    double slowest = 0;
    const int control = support::connect_loopback(server.port());
    ASSERT_GE(control, 0);
    while (std::chrono::steady_clock::now() < end) {
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(support::send_all(control, Request("/load_small.html", true)));
        const std::string got = support::recv_for(control, 5s, want.size());
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        ASSERT_EQ(got, want) << "control request " << answered;
        slowest = std::max(slowest, ms);
        late += ms > 1000;
        ++answered;
        std::this_thread::sleep_for(50ms);
    }
    close(control);
    stop = true;
    for (auto& t : hostiles) t.join();
    bulk_thread.join();
    EXPECT_EQ(late, 0) << "slowest " << slowest << " ms";
    ExpectClean(bulk);
    // Every hostile connection is gone again; the trickles were cut off by
    // their own clients.
    EXPECT_TRUE(WaitForUsers(server, 0, 20s)) << LastUserCount(server);
    EXPECT_TRUE(support::wait_until([&] { return Descriptors(pid) == fds_before; }, 10s))
        << Descriptors(pid) << " descriptors, " << fds_before << " before";
    Figure("control client among " + std::to_string(acts.load()) +
           " hostile connections (resets mid-response, slow readers, trickled headers, "
           "half-closes, noise, oversized) and " +
           Describe(bulk) + ": " + std::to_string(answered) + " answers, slowest " +
           Fixed(slowest, 0) + " ms, none over 1 s; descriptors back to " +
           std::to_string(fds_before));
    StopServer(server);
}

// wrk in both modes, with the hostile clients beside it. Run under
// ThreadSanitizer too: this is the load that checks the hand-off.
TEST_F(LoadTest, WrkInBothModesWithHostileClientsBeside) {
    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(StartServer(server));
    std::atomic<bool> stop{false};
    std::atomic<long long> acts{0};
    std::vector<std::thread> hostiles;
    RunHostiles(server.port(), stop, hostiles, acts);
    const std::string seconds = std::to_string(Scaled(10));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
    struct Mode {
        const char* name;
        std::vector<std::string> args;
    };
    const Mode modes[] = {
        {"keep-alive", {"-H", "Connection: keep-alive", url + "/load_small.html"}},
        {"close", {url + "/load_medium.html"}},
    };
    std::string figures;
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        support::TempDir dir;
        std::vector<std::string> argv{"wrk",       "-t2", "-c32", "-d" + seconds + "s",
                                      "--timeout", "10s"};
        argv.insert(argv.end(), m.args.begin(), m.args.end());
        support::ChildProcess wrk(argv, dir.path(), dir / "out", dir / "err");
        const auto status = wrk.wait_exit(std::chrono::seconds(Scaled(10) + 60));
        ASSERT_TRUE(support::exited_with(status, 0)) << support::read_file(dir / "err");
        const std::string out = support::read_file(dir / "out");
        EXPECT_EQ(out.find("Socket errors"), std::string::npos) << out;
        EXPECT_EQ(out.find("Non-2xx"), std::string::npos) << out;
        const size_t at = out.find("Requests/sec:");
        ASSERT_NE(at, std::string::npos) << out;
        figures += std::string(figures.empty() ? "" : ", ") + m.name + " " +
                   std::to_string(std::atol(out.c_str() + at + 13)) + " requests/s";
    }
    stop = true;
    for (auto& t : hostiles) t.join();
    EXPECT_TRUE(WaitForUsers(server, 0, 20s)) << LastUserCount(server);
    Figure("wrk for " + seconds + " s a mode beside " + std::to_string(acts.load()) +
           " hostile connections: " + figures + ", no error");
    StopServer(server);
}

TEST_F(LoadTest, AMillionRequestsOfEveryKindLeaveNothingBehind) {
    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(StartServer(server));
    const pid_t pid = server.proc().pid();
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    const long long total = Scaled(1000000LL * std::min(cores, 8) / 8);
    load::Plan plan;
    plan.port = server.port();
    plan.connections = 64;
    plan.per_connection = 100;
    plan.source_addresses = 32;
    plan.kinds = EveryKind(*site_);
    plan.let_in = [&] { return LastUserCount(server); };
    // A connect that meets a full backlog waits for the SYN-ACK to be sent
    // again (1, 2, 4 s, ...).
    plan.exchange_limit = 30s;

    // The pool grows and the allocator settles during a first round; the
    // start values are taken after it.
    plan.exchanges = std::max(1000LL, total / 20);
    const load::Report warm = load::run(plan);
    ExpectClean(warm);
    ASSERT_TRUE(WaitForUsers(server, 0, 20s));
    const int fds_start = SettledDescriptors(pid);
    const std::string fds_start_list = DescriptorList(pid);
    const long rss_start = ProcKb(pid, "VmRSS");
    // The warm round served every file, so the mapping cache holds what it
    // will hold (the site is far below its budget).
    const auto mapped_start = MappingsBelow(pid, kRoot);

    plan.exchanges = total;
    plan.seed = 2;
    const load::Report r = load::run(plan);
    ExpectClean(r);
    EXPECT_EQ(r.done, total);
    EXPECT_EQ(r.by_kind.size(), plan.kinds.size()) << "every kind was sent";
    ASSERT_TRUE(WaitForUsers(server, 0, 20s)) << LastUserCount(server);
    const int fds_end = SettledDescriptors(pid);
    const long rss_end = ProcKb(pid, "VmRSS");
    EXPECT_EQ(fds_end, fds_start) << fds_start_list << "\n" << DescriptorList(pid);
    // Between responses only the cache maps files: once each, the same ones
    // as before. A mapping kept per response would show here many times over.
    const auto mapped_end = MappingsBelow(pid, kRoot);
    EXPECT_EQ(mapped_end, mapped_start)
        << DescribeMappings(mapped_start) << "-> " << DescribeMappings(mapped_end);
    for (const auto& [path, n] : mapped_end) EXPECT_EQ(n, 1) << path;
    // A timer, a mapping or a record kept per request would be tens of
    // megabytes here.
    EXPECT_LE(rss_end, rss_start + 4096) << "RSS " << rss_start << " kB -> " << rss_end << " kB";
    Figure(std::to_string(total) + " requests of " + std::to_string(plan.kinds.size()) +
           " kinds (" + std::to_string(cores) +
           " cores; 64 connections, 100 a connection at "
           "most): " +
           Describe(r) + ", no error; descriptors " + std::to_string(fds_start) + " -> " +
           std::to_string(fds_end) + ", RSS " + Fixed(rss_start / 1024.0) + " -> " +
           Fixed(rss_end / 1024.0) + " MiB, " + std::to_string(mapped_end.size()) +
           " files mapped once each by the cache, as before");
    StopServer(server);
}

bool WellFormedLine(const std::string& line) {
    static const char* titles[] = {"[debug]: ", "[info] : ", "[warn] : ", "[error]: "};
    if (line.size() < 36 || !support::has_shape(line.substr(0, 27), "dddd-dd-dd dd:dd:dd.dddddd "))
        return false;
    for (const char* t : titles) {
        if (line.compare(27, 9, t) == 0) return true;
    }
    return false;
}

TEST_F(LoadTest, SigtermUnderLoadExitsZeroWithEveryLogLineWritten) {
    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(StartServer(server));
    std::atomic<bool> stop{false};
    load::Plan plan;
    plan.port = server.port();
    plan.connections = 200;
    plan.per_connection = 20;
    plan.source_addresses = 4;
    plan.stop = &stop;
    plan.exchange_limit = 30s;
    plan.kinds = EveryKind(*site_);
    plan.let_in = [&] { return LastUserCount(server); };
    load::Report r;
    std::thread client([&] { r = load::run(plan); });
    std::this_thread::sleep_for(Scaled(std::chrono::milliseconds(3000)));
    const auto t0 = std::chrono::steady_clock::now();
    const auto status = server.Stop();
    const double stop_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    client.join();
    EXPECT_TRUE(support::exited_with(status, 0))
        << (status ? *status : -1) << server.Err().substr(0, 4000);
    ExpectNoSanitizerReport(server);
    EXPECT_GT(r.responses_complete, 0);

    const std::string log = server.Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');
    EXPECT_EQ(log.find('\0'), std::string::npos);
    size_t bad = 0;
    const std::vector<std::string> lines = support::split_lines(log);
    for (const std::string& line : lines) bad += !WellFormedLine(line);
    EXPECT_EQ(bad, 0u) << "lines cut or mixed";
    // What the clients saw was logged before they saw it: a request is read
    // (and logged) before its answer, a client is let in before it is
    // answered, and the quit line follows every close.
    EXPECT_GE(support::count_of(log, "] read sussess"), static_cast<size_t>(r.responses_complete));
    EXPECT_GE(support::count_of(log, ") in, userCount:"),
              static_cast<size_t>(r.connections_answered));
    EXPECT_GE(support::count_of(log, ") quit, UserCount:"), static_cast<size_t>(r.server_closes));
    Figure("SIGTERM after " + Fixed(Scaled(3000) / 1000.0) + " s of " + Describe(r) +
           ": exit status 0 within " + Fixed(stop_ms, 0) + " ms, " + std::to_string(lines.size()) +
           " log lines, all whole, none missing of what the clients saw");
}

// The log's folder taken away while the server runs: the next rotation makes
// it again, or (with a file in its place) the lines go to standard error
// behind one notice until a later rotation finds the way clear.
TEST_F(LoadTest, LogFolderTakenAwayWhileServingNeverStopsTheServer) {
    struct Case {
        const char* name;
        bool file_in_its_place;
    };
    for (const Case c : {Case{"removed", false}, Case{"replaced by a file", true}}) {
        SCOPED_TRACE(c.name);
        ServerProcess server;
        ASSERT_NO_FATAL_FAILURE(StartServer(server));
        const std::string log_dir = server.dir() / "log";
        std::filesystem::remove_all(log_dir);
        if (c.file_in_its_place) support::write_file(log_dir, "");

        load::Plan plan;
        plan.port = server.port();
        plan.connections = 16;
        plan.let_in = [&] { return LastUserCount(server); };
        plan.kinds = {{"missing, closing", Request("/load_missing.html", false),
                       load::response(404, kBody404, false), load::End::ServerCloses, false, 1}};
        // Five lines a connection: 50 000 lines are 10 000 of them.
        auto serve_until = [&](const std::function<bool()>& done) {
            for (int round = 0; round < 20 && !done(); ++round) {
                plan.exchanges = 2000;
                const load::Report r = load::run(plan);
                ExpectClean(r);
                if (r.failures() > 0) return;
            }
        };
        const std::string notice = "server: log: cannot open ./log/";
        if (c.file_in_its_place) {
            serve_until([&] { return server.Err().find(notice) != std::string::npos; });
            const std::string err = server.Err();
            EXPECT_EQ(support::count_of(err, notice), 1u);
            EXPECT_NE(err.find(".log: Not a directory; lines go to standard error\n"),
                      std::string::npos)
                << err.substr(0, 300);
            EXPECT_NE(err.find("[info] : Client["), std::string::npos) << "lines go on";
            // Cleared, the way is found at the next rotation.
            std::filesystem::remove(log_dir);
        }
        serve_until([&] { return std::filesystem::is_directory(log_dir); });
        ASSERT_TRUE(std::filesystem::is_directory(log_dir));
        EXPECT_EQ(support::count_of(server.Err(), notice), c.file_in_its_place ? 1u : 0u);
        EXPECT_TRUE(server.proc().running());
        // The log goes on in the folder made again.
        ASSERT_TRUE(
            support::wait_until([&] { return server.Log().find("Client[") != std::string::npos; }));
        Figure(std::string("log folder ") + c.name + " under load: the server went on serving; " +
               (c.file_in_its_place ? "one notice, lines on standard error, then " : "") +
               "the folder was made again at the next rotation");
        StopServer(server);
    }
}

}  // namespace
