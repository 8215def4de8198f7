// Connection probe for bench/run.sh: what wrk cannot measure, driven by the
// load generator of tests/load. It holds many idle connections while it
// reads the server's memory from /proc, and times a burst of simultaneous
// connections until each one has its complete answer. Every wait has a
// deadline, so a stuck server cannot stall the run.
//
//   connprobe hold PORT COUNT SECONDS PID[,PID...]
//   connprobe burst PORT COUNT PATH LENGTH SECONDS
//
// hold prints "held accepted connect_ms rss_kib hwm_kib" and burst prints
// "ok failed unanswered connect_p50_ms connect_p99_ms connect_max_ms
// all_answered_ms", tab-separated on one line. Both exit 0 when every
// connection did what it should, 3 when some did not (the line is printed
// either way), 2 on bad arguments.

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/load/load_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Loopback sources: the hold spreads its clients over several addresses so
// that 10 000 connections never come near one address's ephemeral ports,
// and the burst uses others, so it never meets the hold's leftovers.
constexpr int HOLD_SOURCE_FIRST = 2;  // 127.0.0.2 ...
constexpr int HOLD_SOURCES = 4;
constexpr int BURST_SOURCE_FIRST = 6;  // 127.0.0.6 ...
constexpr int BURST_SOURCES = 2;

bool parse_int(const char* text, long lo, long hi, long* out) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < lo || value > hi) return false;
    *out = value;
    return true;
}

std::vector<int> parse_pids(const std::string& list) {
    std::vector<int> pids;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string item =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        long pid = 0;
        if (!parse_int(item.c_str(), 1, 1L << 30, &pid)) return {};
        pids.push_back(static_cast<int>(pid));
        if (comma == std::string::npos) return pids;
        start = comma + 1;
    }
}

long count_fds(const std::vector<int>& pids) {
    long total = 0;
    for (int pid : pids) {
        const std::string path = "/proc/" + std::to_string(pid) + "/fd";
        DIR* dir = opendir(path.c_str());
        if (dir == nullptr) continue;
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ++total;
        }
        closedir(dir);
    }
    return total;
}

// Sum of one field ("VmRSS", "VmHWM") of /proc/PID/status over the
// processes, in KiB: nginx serves from workers beside its master.
long status_kib(const std::vector<int>& pids, const std::string& field) {
    long total = 0;
    for (int pid : pids) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.compare(0, field.size() + 1, field + ":") == 0) {
                total += std::atol(line.c_str() + field.size() + 1);
                break;
            }
        }
    }
    return total;
}

// What hold and burst have in common: COUNT connections from their own
// sources, each given up after SECONDS, closed with a reset.
load::Plan probe_plan(int port, long count, int first_source, int sources, long seconds) {
    load::Plan plan;
    plan.port = port;
    plan.connections = static_cast<int>(count);
    plan.first_source = first_source;
    plan.source_addresses = sources;
    plan.connect_limit = std::chrono::seconds(seconds);
    plan.exchange_limit = std::chrono::seconds(seconds);
    plan.abortive_close = true;
    return plan;
}

int cmd_hold(int port, long count, long seconds, const std::vector<int>& pids) {
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(seconds);
    const long base_fds = count_fds(pids);
    long accepted = 0;
    long rss = 0;
    long hwm = 0;
    double connect_ms = 0;
    std::atomic<bool> stop{false};

    load::Plan plan = probe_plan(port, count, HOLD_SOURCE_FIRST, HOLD_SOURCES, seconds);
    plan.duration = std::chrono::seconds(seconds);
    plan.stop = &stop;
    // The hold measures memory, not the accept queue: a connect waits while
    // the server is a few accepts behind, so even a short listen backlog is
    // not overrun (a SYN-cookie client that never speaks would never reach
    // the server).
    plan.let_in = [&] { return count_fds(pids) - base_fds; };
    plan.let_in_window = 32;
    plan.kinds = {{"idle", "", "", load::End::ClientCloses, false, 1}};
    plan.when_connected = [&] {
        connect_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        accepted = count_fds(pids) - base_fds;
        while (accepted < count && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            accepted = count_fds(pids) - base_fds;
        }
        // Whatever the server does per new client (a buffer, a timer) has
        // happened by now; its other threads get a moment to settle.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        rss = status_kib(pids, "VmRSS");
        hwm = status_kib(pids, "VmHWM");
        accepted = std::min(count_fds(pids) - base_fds, count);
        stop = true;
    };
    const load::Report report = load::run(plan);
    const long held = static_cast<long>(report.connect_ms.size());
    std::printf("%ld\t%ld\t%.0f\t%ld\t%ld\n", held, accepted, connect_ms, rss, hwm);
    // The figures are the first line of what the run keeps, before any note.
    std::fflush(stdout);
    if (!report.first_problem.empty()) {
        std::fprintf(stderr, "hold: %s\n", report.first_problem.c_str());
    }
    return (held == count && accepted == count && report.failures() == 0) ? 0 : 3;
}

int cmd_burst(int port, long count, const std::string& path, long length, long seconds) {
    load::Plan plan = probe_plan(port, count, BURST_SOURCE_FIRST, BURST_SOURCES, seconds);
    plan.exchanges = count;
    plan.per_connection = 1;
    // All at once, one right after the other, as fast as one thread can.
    plan.connects_in_flight = static_cast<int>(count);
    plan.serve_while_opening = true;
    load::Kind kind;
    kind.name = "burst";
    kind.request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    kind.end = load::End::ServerCloses;
    kind.match = load::Match::StatusAndLength;
    kind.body_length = length;
    plan.kinds = {kind};
    load::Report report = load::run(plan);

    std::vector<double>& connects = report.connect_ms;
    std::sort(connects.begin(), connects.end());
    auto percentile = [&](double p) {
        if (connects.empty()) return -1.0;
        const size_t rank = static_cast<size_t>(p * static_cast<double>(connects.size() - 1) + 0.5);
        return connects[rank];
    };
    const long ok = static_cast<long>(report.done);
    const long unanswered = static_cast<long>(report.gave_up);
    const long failed = static_cast<long>(report.failures()) - unanswered;
    std::printf("%ld\t%ld\t%ld\t%.1f\t%.1f\t%.1f\t%.0f\n", ok, failed, unanswered, percentile(0.50),
                percentile(0.99), connects.empty() ? -1.0 : connects.back(),
                unanswered > 0 || ok == 0 ? -1.0 : report.seconds * 1000);
    std::fflush(stdout);
    if (!report.first_problem.empty()) {
        std::fprintf(stderr, "burst: %s\n", report.first_problem.c_str());
    }
    return (ok == count) ? 0 : 3;
}

int usage() {
    std::fprintf(stderr,
                 "usage: connprobe hold PORT COUNT SECONDS PID[,PID...]\n"
                 "       connprobe burst PORT COUNT PATH LENGTH SECONDS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    long port = 0;
    if (!parse_int(argv[2], 1, 65535, &port)) return usage();
    const int p = static_cast<int>(port);
    long seconds = 0;
    long count = 0;
    if (command == "hold" && argc == 6 && parse_int(argv[3], 1, 19000, &count) &&
        parse_int(argv[4], 1, 600, &seconds)) {
        const std::vector<int> pids = parse_pids(argv[5]);
        if (pids.empty()) return usage();
        return cmd_hold(p, count, seconds, pids);
    }
    long length = 0;
    if (command == "burst" && argc == 7 && parse_int(argv[3], 1, 19000, &count) &&
        argv[4][0] == '/' && parse_int(argv[5], 0, 1L << 40, &length) &&
        parse_int(argv[6], 1, 600, &seconds)) {
        return cmd_burst(p, count, argv[4], length, seconds);
    }
    return usage();
}
