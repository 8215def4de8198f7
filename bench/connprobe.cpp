// Connection probe for bench/run.sh: what wrk cannot measure. It finds a free
// port, waits for a server to listen, holds many idle connections while it
// reads the server's memory from /proc, and times a burst of simultaneous
// connections until each one has its complete answer. One thread, one epoll;
// every wait in here has a deadline, so a stuck server cannot stall the run.
//
//   connprobe port
//   connprobe wait PORT SECONDS
//   connprobe hold PORT COUNT SECONDS PID[,PID...]
//   connprobe burst PORT COUNT PATH LENGTH SECONDS
//
// hold prints "held accepted connect_ms rss_kib hwm_kib reconnected" and burst prints
// "ok failed unanswered connect_p50_ms connect_p99_ms connect_max_ms
// all_answered_ms", tab-separated on one line. Both exit 0 when every
// connection did what it should, 3 when some did not (the line is printed
// either way), 2 on bad arguments or a failed set-up.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/epoll.h>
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
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Loopback only. The sources are spread over several addresses so that
// 10 000 held connections never come near one address's ephemeral ports, and
// hold and burst use different ones so the burst never meets the hold's
// leftovers.
constexpr const char* TARGET_ADDRESS = "127.0.0.1";
constexpr int HOLD_SOURCE_FIRST = 2;  // 127.0.0.2 ...
constexpr int HOLD_SOURCES = 4;
constexpr int BURST_SOURCE_FIRST = 6;  // 127.0.0.6 ...
constexpr int BURST_SOURCES = 2;

// The hold measures memory, not the accept queue: it connects one client
// at a time, paced, so that even a short listen backlog is seldom overrun,
// and repairs the few clients that were lost anyway (see cmd_hold).
constexpr auto HOLD_PACE = std::chrono::microseconds(200);
constexpr int HOLD_REPAIR_PASSES = 5;
constexpr unsigned TCP_STATE_LISTEN = 0x0A;  // as /proc/net/tcp shows it

uint64_t peer_key(uint32_t address, unsigned port) {
    return (static_cast<uint64_t>(address) << 16) | port;
}

double ms_since(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

bool parse_int(const char* text, long lo, long hi, long* out) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < lo || value > hi) return false;
    *out = value;
    return true;
}

sockaddr_in loopback(int last_octet, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl((127u << 24) | static_cast<uint32_t>(last_octet));
    return address;
}

sockaddr_in target(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, TARGET_ADDRESS, &address.sin_addr);
    return address;
}

// Starts a non-blocking connect from the given loopback source address.
// Returns the socket, or -1 (errno kept) when not even the attempt could be
// made.
int start_connect(int source_octet, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    // Let connect pick the port per destination, not bind per address.
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    const sockaddr_in source = loopback(source_octet, 0);
    const sockaddr_in to = target(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) < 0 ||
        (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0 &&
         errno != EINPROGRESS)) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int socket_error(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return errno;
    return error;
}

// Closing with a reset leaves no TIME_WAIT behind on our side, so a later
// phase of the run finds the ports as they were.
void close_with_reset(int fd) {
    const linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
}

std::vector<int> parse_pids(const char* text) {
    std::vector<int> pids;
    std::string list(text);
    size_t start = 0;
    while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        const std::string item =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        long pid = 0;
        if (!parse_int(item.c_str(), 1, 1L << 30, &pid)) return {};
        pids.push_back(static_cast<int>(pid));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return pids;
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
// processes, in KiB: nginx serves from a worker beside its master.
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

int cmd_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 2;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);  // the server under test listens on every address
    socklen_t length = sizeof any;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length) < 0) {
        close(fd);
        return 2;
    }
    std::printf("%d\n", ntohs(any.sin_port));
    close(fd);
    return 0;
}

int cmd_wait(int port, long seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    const sockaddr_in to = target(port);
    while (Clock::now() < deadline) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 2;
        const bool up = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
        close(fd);
        if (up) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 3;
}

// The peers (address, port) of every connection the kernel has set up on
// the server's side of PORT, accepted or still queued.
std::unordered_set<uint64_t> server_side_peers(int port) {
    std::unordered_set<uint64_t> peers;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        unsigned local_address = 0, local_port = 0, remote_address = 0, remote_port = 0, state = 0;
        if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %2X", &local_address, &local_port,
                        &remote_address, &remote_port, &state) != 5) {
            continue;
        }
        if (local_port == static_cast<unsigned>(port) && state != TCP_STATE_LISTEN) {
            peers.insert(peer_key(remote_address, remote_port));
        }
    }
    return peers;
}

int cmd_hold(int port, long count, long seconds, const std::vector<int>& pids) {
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(seconds);
    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) return 2;
    const long base_fds = count_fds(pids);

    std::vector<int> fds;  // -1 where a connection failed
    fds.reserve(static_cast<size_t>(count));
    long pending = 0;
    long failed = 0;
    std::vector<epoll_event> events(1024);
    auto reap = [&](int timeout_ms) {
        const int n = epoll_wait(epfd, events.data(), static_cast<int>(events.size()), timeout_ms);
        for (int i = 0; i < n; ++i) {
            const size_t slot = events[static_cast<size_t>(i)].data.u64;
            // Once connected the socket is only held: it must report nothing more.
            epoll_ctl(epfd, EPOLL_CTL_DEL, fds[slot], nullptr);
            --pending;
            if (socket_error(fds[slot]) != 0) {
                ++failed;
                close(fds[slot]);
                fds[slot] = -1;
            }
        }
    };
    auto connect_slot = [&](size_t slot) {
        fds[slot] = start_connect(HOLD_SOURCE_FIRST + static_cast<int>(slot % HOLD_SOURCES), port);
        if (fds[slot] < 0) {
            ++failed;
            return;
        }
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.u64 = slot;
        epoll_ctl(epfd, EPOLL_CTL_ADD, fds[slot], &event);
        ++pending;
        reap(0);
        std::this_thread::sleep_for(HOLD_PACE);
    };

    for (long i = 0; i < count && Clock::now() < deadline; ++i) {
        fds.push_back(-1);
        connect_slot(fds.size() - 1);
    }
    while (pending > 0 && Clock::now() < deadline) reap(50);

    // A connection the server's kernel answered with a SYN cookie while the
    // accept queue was full looks established here, but its handshake ACK was
    // dropped there; a silent client never sends another, so the server never
    // learns of it. Such clients are found by their missing twin and
    // connected again.
    long reconnected = 0;
    for (int pass = 0; pass < HOLD_REPAIR_PASSES && Clock::now() < deadline; ++pass) {
        const std::unordered_set<uint64_t> peers = server_side_peers(port);
        long lost = 0;
        for (size_t slot = 0; slot < fds.size() && Clock::now() < deadline; ++slot) {
            if (fds[slot] < 0) continue;
            sockaddr_in self{};
            socklen_t length = sizeof self;
            if (getsockname(fds[slot], reinterpret_cast<sockaddr*>(&self), &length) < 0 ||
                peers.count(peer_key(self.sin_addr.s_addr, ntohs(self.sin_port))) == 0) {
                close_with_reset(fds[slot]);
                connect_slot(slot);
                ++lost;
            }
        }
        while (pending > 0 && Clock::now() < deadline) reap(50);
        reconnected += lost;
        if (lost == 0) break;
    }
    const long held =
        static_cast<long>(std::count_if(fds.begin(), fds.end(), [](int fd) { return fd >= 0; }));
    const double connect_ms = ms_since(start, Clock::now());

    // Set up in the kernel is not yet accepted by the server: wait until its
    // processes hold as many more descriptors.
    long accepted = count_fds(pids) - base_fds;
    while (accepted < held && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        accepted = count_fds(pids) - base_fds;
    }
    // Whatever the server does per new client (a buffer, a timer) has happened
    // by now; give its other threads a moment to settle before reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long rss = status_kib(pids, "VmRSS");
    const long hwm = status_kib(pids, "VmHWM");
    accepted = std::min(count_fds(pids) - base_fds, held);

    std::printf("%ld\t%ld\t%.0f\t%ld\t%ld\t%ld\n", held, accepted, connect_ms, rss, hwm,
                reconnected);
    std::fflush(stdout);
    for (int fd : fds) {
        if (fd >= 0) close_with_reset(fd);
    }
    close(epfd);
    return (held == count && accepted == count && failed == 0) ? 0 : 3;
}

struct BurstClient {
    int fd = -1;
    Clock::time_point started;
    double connect_ms = -1;
    std::string received;
    bool done = false;
};

// A complete answer: status 200, a Content-Length equal to the file's size,
// and exactly that many body bytes. Returns 1 when complete and right, -1
// when it cannot be right any more, 0 when more bytes are needed.
int judge_answer(const std::string& received, long expected_length, bool at_eof) {
    const size_t header_end = received.find("\r\n\r\n");
    if (header_end == std::string::npos) return at_eof ? -1 : 0;
    if (received.compare(0, 13, "HTTP/1.1 200 ") != 0) return -1;
    long content_length = -1;
    size_t line = received.find("\r\n") + 2;
    while (line < header_end) {
        const size_t next = received.find("\r\n", line);
        const std::string header = received.substr(line, next - line);
        if (strncasecmp(header.c_str(), "Content-Length:", 15) == 0) {
            content_length = std::atol(header.c_str() + 15);
        }
        line = next + 2;
    }
    if (content_length != expected_length) return -1;
    const size_t body = received.size() - (header_end + 4);
    if (body > static_cast<size_t>(expected_length)) return -1;
    if (body == static_cast<size_t>(expected_length)) return 1;
    return at_eof ? -1 : 0;
}

int cmd_burst(int port, long count, const std::string& path, long length, long seconds) {
    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) return 2;
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::vector<BurstClient> clients(static_cast<size_t>(count));
    long ok = 0;
    long failed = 0;
    double last_done_ms = 0;

    auto finish = [&](BurstClient& client, bool right, Clock::time_point now) {
        epoll_ctl(epfd, EPOLL_CTL_DEL, client.fd, nullptr);
        close(client.fd);
        client.fd = -1;
        client.done = true;
        if (right) {
            ++ok;
            last_done_ms = std::max(last_done_ms, ms_since(clients[0].started, now));
        } else {
            ++failed;
        }
    };

    std::vector<epoll_event> events(1024);
    char buffer[65536];
    auto pump = [&](int timeout_ms) {
        const int n = epoll_wait(epfd, events.data(), static_cast<int>(events.size()), timeout_ms);
        const auto now = Clock::now();
        for (int e = 0; e < n; ++e) {
            const uint64_t slot = events[static_cast<size_t>(e)].data.u64;
            BurstClient& client = clients[slot];
            if (client.done) continue;
            if (client.connect_ms < 0) {
                if (socket_error(client.fd) != 0) {
                    finish(client, false, now);
                    continue;
                }
                client.connect_ms = ms_since(client.started, now);
                // The request is far smaller than any socket buffer: one send.
                if (send(client.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(request.size())) {
                    finish(client, false, now);
                    continue;
                }
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.u64 = slot;
                epoll_ctl(epfd, EPOLL_CTL_MOD, client.fd, &event);
                continue;
            }
            for (;;) {
                const ssize_t got = recv(client.fd, buffer, sizeof buffer, 0);
                if (got > 0) {
                    client.received.append(buffer, static_cast<size_t>(got));
                    const int verdict = judge_answer(client.received, length, false);
                    if (verdict != 0) {
                        finish(client, verdict > 0, now);
                        break;
                    }
                    continue;
                }
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
                finish(client, got == 0 && judge_answer(client.received, length, true) > 0, now);
                break;
            }
        }
    };

    // The clients connect one right after the other, as fast as one thread
    // can. Between two connects the ready events are served at once, so a
    // connect time is the handshake's own and not the time it took to start
    // the clients after it.
    for (size_t i = 0; i < clients.size(); ++i) {
        BurstClient& client = clients[i];
        client.started = Clock::now();
        client.fd = start_connect(BURST_SOURCE_FIRST + static_cast<int>(i % BURST_SOURCES), port);
        if (client.fd < 0) {
            client.done = true;
            ++failed;
            continue;
        }
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.u64 = i;
        epoll_ctl(epfd, EPOLL_CTL_ADD, client.fd, &event);
        pump(0);
    }
    const auto deadline = clients[0].started + std::chrono::seconds(seconds);
    while (ok + failed < count && Clock::now() < deadline) pump(50);

    std::vector<double> connects;
    for (BurstClient& client : clients) {
        if (client.connect_ms >= 0) connects.push_back(client.connect_ms);
        // An unanswered client may sit in a SYN-cookie limbo that would go on
        // knocking at the server after we are gone: reset it instead.
        if (client.fd >= 0) close_with_reset(client.fd);
    }
    std::sort(connects.begin(), connects.end());
    auto percentile = [&](double p) {
        if (connects.empty()) return -1.0;
        const size_t rank = static_cast<size_t>(p * static_cast<double>(connects.size() - 1) + 0.5);
        return connects[rank];
    };
    const long unanswered = count - ok - failed;
    std::printf("%ld\t%ld\t%ld\t%.1f\t%.1f\t%.1f\t%.0f\n", ok, failed, unanswered, percentile(0.50),
                percentile(0.99), connects.empty() ? -1.0 : connects.back(),
                unanswered > 0 || ok == 0 ? -1.0 : last_done_ms);
    close(epfd);
    return (ok == count) ? 0 : 3;
}

int usage() {
    std::fprintf(stderr,
                 "usage: connprobe port\n"
                 "       connprobe wait PORT SECONDS\n"
                 "       connprobe hold PORT COUNT SECONDS PID[,PID...]\n"
                 "       connprobe burst PORT COUNT PATH LENGTH SECONDS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    long port = 0;
    if (command == "port" && argc == 2) return cmd_port();
    if (argc < 3 || !parse_int(argv[2], 1, 65535, &port)) return usage();
    const int p = static_cast<int>(port);
    long seconds = 0;
    long count = 0;
    if (command == "wait" && argc == 4 && parse_int(argv[3], 1, 600, &seconds)) {
        return cmd_wait(p, seconds);
    }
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
