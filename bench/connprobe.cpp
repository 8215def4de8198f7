// Connection probe for bench/run.sh: what wrk cannot measure. It holds many
// idle kept-alive connections while it reads the server's memory from /proc
// (and, run beside wrk, while the server serves others), and times a burst
// of simultaneous connections, driven by the load generator of tests/load,
// until each one has its complete answer. Every wait has a deadline, so a
// stuck server cannot stall the run.
//
//   connprobe hold PORT COUNT PATH LENGTH SECONDS PID[,PID...]
//   connprobe burst PORT COUNT PATH LENGTH SECONDS
//
// hold opens COUNT connections, each asks for PATH once with
// "Connection: keep-alive" and must get a 200 of LENGTH bytes; then they stay
// open and silent. Once all are answered (or SECONDS have passed) it prints
// "held answered answer_ms rss_kib hwm_kib"; it holds them until SIGTERM or
// SECONDS more, then prints "held closed_by_server" and closes them all.
// burst prints "ok failed unanswered connect_p50_ms connect_p99_ms
// connect_max_ms all_answered_ms". Each line is tab-separated. Both exit 0
// when every connection did what it should, 3 when some did not (the lines
// are printed either way), 2 on bad arguments.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/load/load_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Loopback sources: the hold spreads its clients over several addresses so
// that 18 000 connections never come near one address's ephemeral ports,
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

// COUNT connections of the burst from their own sources, each given up after
// SECONDS, closed with a reset.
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

// Set by SIGTERM or SIGINT: the script ends a hold once its cell is measured.
volatile sig_atomic_t hold_stop = 0;
void on_stop(int) { hold_stop = 1; }

// Connections of a hold that ask at once: far below every server's listen
// backlog, so no SYN waits for a retry and the pace is the server's own.
constexpr int HOLD_ASKING = 64;
// A server that has answered no one for this long while others ask takes no
// more clients (lighttpd stops at half its descriptors): the hold goes on
// with those it has.
constexpr auto HOLD_STALL = std::chrono::seconds(3);

// What an idle kept-alive client costs a server is the state it keeps after
// an answer (a buffer, a timer, a table entry), so every held connection is
// answered once before it falls silent; a connection that never spoke would
// cost some servers nothing yet.
class Hold {
  public:
    Hold(int port, long count, const std::string& path, long length)
        : port_(port),
          length_(length),
          request_("GET " + path +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"),
          conns_(static_cast<size_t>(count)) {}

    ~Hold() {
        // A reset leaves no TIME_WAIT here for a later hold from the same
        // addresses to meet.
        const linger hard{1, 0};
        for (Conn& c : conns_) {
            if (c.fd < 0) continue;
            setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            close(c.fd);
        }
        if (epfd_ >= 0) close(epfd_);
    }

    // Opens and asks until every connection is answered or has failed, or
    // the server stalls, or the deadline or a stop comes; true when all were
    // answered.
    bool Answer(Clock::time_point deadline) {
        epfd_ = epoll_create1(EPOLL_CLOEXEC);
        size_t next = 0;
        size_t settled = 0;
        auto progress = Clock::now();
        while (answered_ + failed_ < conns_.size() && !hold_stop) {
            const auto now = Clock::now();
            if (answered_ + failed_ != settled) {
                settled = answered_ + failed_;
                progress = now;
            }
            if (now >= deadline || now - progress > HOLD_STALL) break;
            while (asking_ < HOLD_ASKING && next < conns_.size()) Open(next++);
            Pump(10);
        }
        return answered_ == conns_.size();
    }

    // Watches the silent connections until the deadline or a stop.
    void Keep(Clock::time_point deadline) {
        while (Clock::now() < deadline && !hold_stop) Pump(100);
    }

    long held() const { return static_cast<long>(answered_ - closed_); }
    long answered() const { return static_cast<long>(answered_); }
    long closed() const { return static_cast<long>(closed_); }
    bool faultless() const { return failed_ == 0 && closed_ == 0; }
    const std::string& problem() const { return problem_; }

  private:
    enum class State { Connecting, Asking, Idle, Gone };
    struct Conn {
        int fd = -1;
        State state = State::Connecting;
        std::string head;
        long body = -1;  // body bytes once the head is whole
    };

    void Open(size_t i) {
        Conn& c = conns_[i];
        ++asking_;
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
            Fail(i, "socket: " + std::string(std::strerror(errno)));
            return;
        }
        // The port is picked at connect, for the whole address pair, so
        // thousands of connections fit on one source address.
        const int one = 1;
        setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr =
            htonl(0x7f000000u + static_cast<uint32_t>(HOLD_SOURCE_FIRST + i % HOLD_SOURCES));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port_));
        if (bind(c.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            (connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
             errno != EINPROGRESS)) {
            Fail(i, "connect: " + std::string(std::strerror(errno)));
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u64 = i;
        epoll_ctl(epfd_, EPOLL_CTL_ADD, c.fd, &ev);
    }

    void Pump(int wait_ms) {
        epoll_event events[256];
        const int n = epoll_wait(epfd_, events, 256, wait_ms);
        for (int e = 0; e < n; ++e) Handle(static_cast<size_t>(events[e].data.u64));
    }

    void Handle(size_t i) {
        Conn& c = conns_[i];
        switch (c.state) {
            case State::Connecting: {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) {
                    Fail(i, "connect: " + std::string(std::strerror(err)));
                    return;
                }
                // A request this short always fits an empty socket buffer.
                const ssize_t n = send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL);
                if (n != static_cast<ssize_t>(request_.size())) {
                    Fail(i, "send: " + std::string(n < 0 ? std::strerror(errno) : "short"));
                    return;
                }
                c.state = State::Asking;
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLRDHUP;
                ev.data.u64 = i;
                epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &ev);
                return;
            }
            case State::Asking:
                Receive(i);
                return;
            case State::Idle: {
                // A silent client hears nothing until the server gives up on it.
                char byte;
                const ssize_t n = recv(c.fd, &byte, 1, 0);
                if (n < 0 && errno == EAGAIN) return;
                ++closed_;
                if (problem_.empty()) {
                    problem_ = n > 0 ? "bytes on an idle connection"
                                     : "the server closed an idle connection";
                }
                Drop(c);
                return;
            }
            case State::Gone:
                return;
        }
    }

    void Receive(size_t i) {
        Conn& c = conns_[i];
        char buffer[16384];
        for (;;) {
            const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EAGAIN) return;
            if (n <= 0) {
                Fail(i, "closed before its answer: " +
                            std::string(n < 0 ? std::strerror(errno) : "end of stream"));
                return;
            }
            if (c.body < 0) {
                c.head.append(buffer, static_cast<size_t>(n));
                const size_t end = c.head.find("\r\n\r\n");
                if (end == std::string::npos && c.head.size() > sizeof buffer) {
                    Fail(i, "no end of the head");
                    return;
                }
                if (end == std::string::npos) continue;
                if (!HeadFits(c.head.substr(0, end + 2))) {
                    Fail(i, "wrong answer: " + c.head.substr(0, std::min<size_t>(end, 80)));
                    return;
                }
                c.body = static_cast<long>(c.head.size() - (end + 4));
                c.head.clear();
            } else {
                c.body += n;
            }
            if (c.body > length_) {
                Fail(i, "more than " + std::to_string(length_) + " bytes of body");
                return;
            }
            if (c.body == length_) {
                --asking_;
                ++answered_;
                c.state = State::Idle;
                return;
            }
        }
    }

    // Status 200 and the expected Content-Length; the other headers are the
    // server's own.
    bool HeadFits(const std::string& head) const {
        if (head.compare(0, 13, "HTTP/1.1 200 ") != 0) return false;
        long content_length = -1;
        size_t line = head.find("\r\n");
        while (line != std::string::npos && line + 2 < head.size()) {
            line += 2;
            if (strncasecmp(head.c_str() + line, "Content-Length:", 15) == 0) {
                content_length = std::atol(head.c_str() + line + 15);
            }
            line = head.find("\r\n", line);
        }
        return content_length == length_;
    }

    void Fail(size_t i, const std::string& what) {
        Conn& c = conns_[i];
        if (c.state == State::Connecting || c.state == State::Asking) --asking_;
        ++failed_;
        if (problem_.empty()) problem_ = what;
        Drop(c);
    }

    void Drop(Conn& c) {
        if (c.fd >= 0) {
            epoll_ctl(epfd_, EPOLL_CTL_DEL, c.fd, nullptr);
            close(c.fd);
        }
        c.fd = -1;
        c.state = State::Gone;
    }

    const int port_;
    const long length_;
    const std::string request_;
    std::vector<Conn> conns_;
    int epfd_ = -1;
    int asking_ = 0;
    size_t answered_ = 0;
    size_t failed_ = 0;
    size_t closed_ = 0;
    std::string problem_;
};

int cmd_hold(int port, long count, const std::string& path, long length, long seconds,
             const std::vector<int>& pids) {
    const auto start = Clock::now();
    const auto limit = std::chrono::seconds(seconds);
    struct sigaction stop {};
    stop.sa_handler = on_stop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    // 18 000 connections need the whole hard limit of descriptors.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    Hold hold(port, count, path, length);
    const bool all = hold.Answer(start + limit);
    const double answer_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Whatever the server does per idle client (a timer, giving a buffer
    // back) has happened by now; its other threads get a moment to settle.
    hold.Keep(Clock::now() + std::chrono::milliseconds(300));
    const long rss = status_kib(pids, "VmRSS");
    const long hwm = status_kib(pids, "VmHWM");
    std::printf("%ld\t%ld\t%.0f\t%ld\t%ld\n", hold.held(), hold.answered(), answer_ms, rss, hwm);
    // The script waits for this line before it measures beside the hold.
    std::fflush(stdout);
    hold.Keep(Clock::now() + limit);
    std::printf("%ld\t%ld\n", hold.held(), hold.closed());
    std::fflush(stdout);
    if (!all) std::fprintf(stderr, "hold: %ld of %ld answered\n", hold.answered(), count);
    if (!hold.problem().empty()) std::fprintf(stderr, "hold: %s\n", hold.problem().c_str());
    return (all && hold.faultless()) ? 0 : 3;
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
                 "usage: connprobe hold PORT COUNT PATH LENGTH SECONDS PID[,PID...]\n"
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
    long length = 0;
    if (command == "hold" && argc == 8 && parse_int(argv[3], 1, 19000, &count) &&
        argv[4][0] == '/' && parse_int(argv[5], 0, 1L << 40, &length) &&
        parse_int(argv[6], 1, 600, &seconds)) {
        const std::vector<int> pids = parse_pids(argv[7]);
        if (pids.empty()) return usage();
        return cmd_hold(p, count, argv[4], length, seconds, pids);
    }
    if (command == "burst" && argc == 7 && parse_int(argv[3], 1, 19000, &count) &&
        argv[4][0] == '/' && parse_int(argv[5], 0, 1L << 40, &length) &&
        parse_int(argv[6], 1, 600, &seconds)) {
        return cmd_burst(p, count, argv[4], length, seconds);
    }
    return usage();
}
