// The site build's start-up settings and its listening sockets, taken from
// a service manager or bound once at start, one per address, which every
// loop of the process watches. Main thread only, before any other thread
// exists.
#include "server/site_startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/settings.h"

namespace {

// Service managers pass their sockets from this descriptor on.
constexpr int LISTEN_FDS_START = 3;
constexpr int LISTEN_BACKLOG = SOMAXCONN;

// Decimal digits only, at most `limit`; no sign, no space, no wrap.
bool parse_bounded(const char* text, long limit, long* value) {
    if (text == nullptr || *text == '\0') return false;
    long n = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + (*p - '0');
        if (n > limit) return false;
    }
    *value = n;
    return true;
}

listen_address ipv4_address(in_addr_t host, int port) {
    listen_address a{};
    auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = host;
    in->sin_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof(sockaddr_in);
    return a;
}

listen_address ipv6_address(const in6_addr& host, int port) {
    listen_address a{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = host;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof(sockaddr_in6);
    return a;
}

// Every IPv4 and every IPv6 address: two sockets, the IPv6 one for IPv6
// alone, so that an IPv4 client is seen with its own address and not as a
// mapped IPv6 one.
void add_every_address(int port, std::vector<listen_address>* out) {
    out->push_back(ipv4_address(htonl(INADDR_ANY), port));
    listen_address any6 = ipv6_address(in6addr_any, port);
    any6.optional = true;
    out->push_back(any6);
}

bool parse_listen_item(const std::string& item, std::vector<listen_address>* out) {
    long port = 0;
    if (item.find_first_not_of("0123456789") == std::string::npos) {
        if (!parse_bounded(item.c_str(), 65535, &port) || port < 1024) return false;
        add_every_address(static_cast<int>(port), out);
        return true;
    }
    const size_t colon = item.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = item.substr(0, colon);
    const std::string port_text = item.substr(colon + 1);
    if (!parse_bounded(port_text.c_str(), 65535, &port) || port < 1024) return false;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        in6_addr a6;
        if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
        out->push_back(ipv6_address(a6, static_cast<int>(port)));
        return true;
    }
    in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return false;
    out->push_back(ipv4_address(a4.s_addr, static_cast<int>(port)));
    return true;
}

bool read_root(const char* value, std::string* root) {
    std::string path = value;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty() || path.front() != '/') {
        std::fprintf(stderr, "server: SERVER_ROOT=%s is not an absolute path\n", value);
        return false;
    }
    if (path.size() > ROOT_LIMIT) {
        std::fprintf(stderr, "server: SERVER_ROOT=%s is longer than %zu characters\n", value,
                     ROOT_LIMIT);
        return false;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        std::fprintf(stderr, "server: SERVER_ROOT=%s cannot be opened: %s\n", value, strerror(err));
        return false;
    }
    struct stat st;
    const bool passable = fstat(fd, &st) == 0 && (st.st_mode & S_IXOTH) != 0;
    close(fd);
    // Every folder below the root must let others pass, or each of its
    // files is refused: a root closed to others would answer 403 to all.
    if (!passable) {
        std::fprintf(stderr,
                     "server: SERVER_ROOT=%s is not open to others (it needs o+x, as every "
                     "folder served from)\n",
                     value);
        return false;
    }
    *root = path;
    return true;
}

// An empty value is an unset one: an environment file may leave a setting
// empty to mean the built-in choice.
const char* setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

int usage(const char* program, int status) {
    std::fprintf(stderr, "usage: %s [--check] PORT\n", program);
    return status;
}

std::string describe(const listen_address& a) {
    char host[INET6_ADDRSTRLEN] = "";
    char text[INET6_ADDRSTRLEN + 16];
    if (a.addr.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        snprintf(text, sizeof text, "[%s]:%u", host, ntohs(in6->sin6_port));
    } else {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a.addr);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        snprintf(text, sizeof text, "%s:%u", host, ntohs(in->sin_port));
    }
    return text;
}

void close_all(std::vector<int>* fds) {
    for (int fd : *fds) close(fd);
    fds->clear();
}

// sd_listen_fds: the variables are for this process only when LISTEN_PID
// names it, and are unset either way, so that no child takes them for its own.
// 0 when none were passed, -1 when they were wrong.
int take_passed_sockets(std::vector<int>* fds) {
    const char* pid_text = std::getenv("LISTEN_PID");
    const char* count_text = std::getenv("LISTEN_FDS");
    long pid = 0, count = 0;
    const bool ours = pid_text != nullptr && count_text != nullptr &&
                      parse_bounded(pid_text, 1L << 30, &pid) && pid == getpid();
    const bool counted = ours && parse_bounded(count_text, 1024, &count) && count > 0;
    if (ours && !counted) {
        std::fprintf(stderr, "server: LISTEN_FDS=%s is not a number of sockets\n", count_text);
    }
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (!ours) return 0;
    if (!counted) return -1;
    for (int fd = LISTEN_FDS_START; fd < LISTEN_FDS_START + count; ++fd) {
        int listening = 0, type = 0, domain = 0;
        socklen_t len = sizeof listening;
        const bool ok =
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening == 1 &&
            (len = sizeof type, getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0) &&
            type == SOCK_STREAM &&
            (len = sizeof domain, getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0) &&
            (domain == AF_INET || domain == AF_INET6);
        if (!ok) {
            std::fprintf(stderr,
                         "server: descriptor %d of LISTEN_FDS is not a listening TCP socket\n", fd);
            fds->clear();
            return -1;
        }
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fds->push_back(fd);
    }
    return 1;
}

// False with the reason printed; true with nothing opened for an optional
// address the machine cannot have.
bool bind_one(const listen_address& a, bool every_address, int port, std::vector<int>* fds) {
    const int fd = socket(a.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const char* step = "cannot create a socket for";
    int err = errno;
    if (fd < 0 && a.optional && err == EAFNOSUPPORT) {
        std::fprintf(stderr, "server: no IPv6 on this machine; port %d is served on IPv4 only\n",
                     port);
        return true;
    }
    if (fd >= 0) {
        const int on = 1;
        // As the default build's socket: a port whose last connections wind
        // down binds again at once.
        bool ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
        step = "cannot set SO_REUSEADDR on";
        if (ok && a.addr.ss_family == AF_INET6) {
            ok = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0;
            step = "cannot set IPV6_V6ONLY on";
        }
        if (ok) {
            ok = bind(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0;
            step = "cannot bind";
        }
        if (ok) {
            ok = listen(fd, LISTEN_BACKLOG) == 0;
            step = "cannot listen on";
        }
        if (ok) {
            fds->push_back(fd);
            return true;
        }
        err = errno;
        close(fd);
    }
    if (every_address) {
        std::fprintf(stderr, "server: %s port %d: %s\n", step, port, strerror(err));
    } else {
        std::fprintf(stderr, "server: %s %s: %s\n", step, describe(a).c_str(), strerror(err));
    }
    return false;
}

int cpus_we_may_use() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count < 1 ? 1 : count;
}

// SERVER_TEST_HOLD=LOOP,FD: a hook for the tests of several loops alone
// (see server_settings::hold_loop); nothing is said about a value that does
// not read, since no operator sets it.
void read_test_hold(startup_settings* out) {
    const char* hold = setting("SERVER_TEST_HOLD");
    if (hold == nullptr) return;
    const char* comma = std::strchr(hold, ',');
    if (comma == nullptr) return;
    long loop = 0, fd = 0;
    const std::string first(hold, static_cast<size_t>(comma - hold));
    if (!parse_bounded(first.c_str(), MAX_LOOPS - 1, &loop) ||
        !parse_bounded(comma + 1, 1 << 20, &fd)) {
        return;
    }
    out->hold_loop = static_cast<int>(loop);
    out->hold_fd = static_cast<int>(fd);
}

}  // namespace

bool parse_loops(const char* value, int* loops) {
    if (value == nullptr) {
        *loops = 1;
        return true;
    }
    if (value[0] == '\0' || std::strcmp(value, "auto") == 0) {
        const int cpus = cpus_we_may_use();
        *loops = cpus > MAX_LOOPS ? MAX_LOOPS : cpus;
        return true;
    }
    int n = 0;
    for (const char* p = value; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + (*p - '0');
        if (n > MAX_LOOPS) return false;
    }
    if (n < 1) return false;
    *loops = n;
    return true;
}

bool parse_site_port(const char* text, int* port) {
    long n = 0;
    if (!parse_bounded(text, 65535, &n) || n < 1024) return false;
    *port = static_cast<int>(n);
    return true;
}

bool parse_listen_list(const char* text, std::vector<listen_address>* out, std::string* why) {
    std::vector<listen_address> got;
    const std::string list = text;
    size_t from = 0;
    for (;;) {
        const size_t comma = list.find(',', from);
        const std::string item =
            list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (!parse_listen_item(item, &got)) {
            *why = item;
            return false;
        }
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    *out = got;
    return true;
}

int read_site_startup(int argc, char** argv, startup_settings* out) {
    const char* program = argc > 0 ? argv[0] : "server";
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--check") == 0) {
        out->check_only = true;
        first = 2;
    }
    // The check's answer is 0 or 1, whatever is wrong.
    if (argc <= first) return usage(program, out->check_only ? 1 : 2);
    if (argc > first + 1) return usage(program, out->check_only ? 1 : 2);

    bool good = true;
    if (!parse_site_port(argv[first], &out->port)) {
        std::fprintf(stderr, "server: PORT %s is not a port number from 1024 to 65535\n",
                     argv[first]);
        good = false;
    }
    const char* loops = std::getenv("SERVER_LOOPS");
    if (!parse_loops(loops, &out->loops)) {
        std::fprintf(stderr,
                     "server: SERVER_LOOPS=%s is not a number of loops (1 to %d, or empty "
                     "for one a CPU)\n",
                     loops, MAX_LOOPS);
        good = false;
    }
    if (const char* root = setting("SERVER_ROOT")) good = read_root(root, &out->root) && good;
    if (const char* list = setting("SERVER_LISTEN")) {
        std::string item;
        if (!parse_listen_list(list, &out->addresses, &item)) {
            std::fprintf(stderr,
                         "server: SERVER_LISTEN=%s: '%s' is not ADDRESS:PORT, [IPv6]:PORT or "
                         "PORT with a port from 1024 to 65535\n",
                         list, item.c_str());
            good = false;
        }
    }
    out->drain_seconds = DEFAULT_DRAIN_SECONDS;
    if (const char* drain = setting("SERVER_DRAIN_SECONDS")) {
        long seconds = 0;
        if (!parse_bounded(drain, DRAIN_LIMIT, &seconds)) {
            std::fprintf(stderr,
                         "server: SERVER_DRAIN_SECONDS=%s is not a number of seconds (0 to %d)\n",
                         drain, DRAIN_LIMIT);
            good = false;
        }
        out->drain_seconds = static_cast<int>(seconds);
    }
    if (!good) return 1;
    read_test_hold(out);
    return out->check_only ? 0 : -1;
}

bool open_site_listeners(const startup_settings& start, std::vector<int>* fds) {
    const int got = take_passed_sockets(fds);
    if (got < 0) return false;
    if (got > 0) {
        if (setting("SERVER_LISTEN") != nullptr) {
            std::fprintf(stderr,
                         "server: SERVER_LISTEN is ignored: the sockets the service manager "
                         "passed are served\n");
        }
        return true;
    }
    const bool every_address = start.addresses.empty();
    std::vector<listen_address> addresses = start.addresses;
    if (every_address) add_every_address(start.port, &addresses);
    // One socket per address, whatever the number of loops: every loop
    // watches it, so a loop that is stuck leaves its connections to the
    // loops that wait, and a port another program holds is refused.
    for (const listen_address& a : addresses) {
        if (!bind_one(a, every_address, start.port, fds)) {
            close_all(fds);
            return false;
        }
    }
    return true;
}
