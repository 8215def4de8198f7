/*
 * Gives tests disposable folders, file and text helpers, loopback sockets and child processes
 * whose waits are bounded. The time-limited polling goes through wait_until or a loop of the same
 * form on the steady clock, so a change of the wall clock can't stretch or cut a limit. A server
 * test typically takes a port from free_port, starts a ChildProcess on it and calls
 * wait_listening, which alternates between checking the child and trying to connect. ChildProcess
 * keeps the wait status after the first successful reap, and its other methods depend on that flag
 * to leave the pid alone afterwards. The connecting helpers report failure as -1, while the
 * constructors of TempDir and ChildProcess throw.
 */
#include "tests/support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace support {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, otherwise the folder would land in the root directory.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/wstest.XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests take permissions away; give them back so removal can descend.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator opens a folder only on the next increment, so the mode is restored just in
        // time for the descent.
        if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
    // A file that can't be opened reads as an empty string, so callers who must tell the two apart
    // need file_exists.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
    {
        // The inner block closes and flushes the stream before the chmod, which then sets the
        // exact mode whatever the umask or an existing file's mode was.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ::chmod(path.c_str(), mode);
}

bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Moving on by one character rather than by the length of the match lets "aa" count twice in
    // "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // A last line without a newline still counts, while a final newline adds no empty line:
        // "a\n\nb\n" gives "a", "" and "b".
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool has_shape(const std::string& text, const std::string& shape) {
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // "dd:dd" accepts "09:41" but not "9:41", as the lengths must agree. A literal letter d
        // can't be asked for.
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
    }
    return true;
}

std::vector<std::string> all_between(const std::string& text, const std::string& open,
                                     const std::string& close) {
    std::vector<std::string> found;
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
        at += open.size();
        const size_t end = text.find(close, at);
        // An opening without its close ends the search, so "[a][b" between "[" and "]" yields only
        // "a".
        if (end == std::string::npos) break;
        found.push_back(text.substr(at, end - at));
        at = end + close.size();
    }
    return found;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // One last check after the deadline catches a condition that came true during the sleep.
        // The predicate may thus run twice even with a limit of zero.
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool wait_for_file_clock(const std::string& path) {
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) return false;
    // The probe lies beside the file so that both get their times from the same file system.
    const std::string probe = path + ".clock";
    const bool moved = wait_until([&] {
        write_file(probe, "x");
        struct stat now {};
        return ::stat(probe.c_str(), &now) == 0 && (now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                                                    now.st_mtim.tv_nsec != before.st_mtim.tv_nsec);
    });
    ::unlink(probe.c_str());
    return moved;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

std::optional<EpollRegistration> epoll_registration(int epfd, int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(epfd));
    std::string line;
    while (std::getline(info, line)) {
        int tfd = -1;
        unsigned events = 0;
        unsigned long long data = 0;
        // Lines of another form fail to give all three fields and are passed over. The mask and
        // data are read as hexadecimal, the descriptor as decimal.
        if (std::sscanf(line.c_str(), "tfd: %d events: %x data: %llx", &tfd, &events, &data) == 3 &&
            tfd == fd) {
            return EpollRegistration{events, data};
        }
    }
    return std::nullopt;
}

std::pair<int, int> ephemeral_ports() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    // These values stay in force when the /proc file can't be opened, since a failed stream leaves
    // them untouched.
    int first = 32768;
    int last = 60999;
    range >> first >> last;
    return {first, last};
}

int free_port() {
    // Every outgoing connection of any program on the machine takes its
    // local port from the ephemeral range, so a port picked there can be
    // taken by a client between the pick and the server's bind. The ports
    // from 10000 up to that range, or above it, are left to listeners.
    const auto [first, last] = ephemeral_ports();
    std::vector<std::pair<int, int>> spans;
    // A span is used only if it holds at least 1025 ports. With the range 32768 to 60999 the spans
    // are 10000 to 32767 and 61000 to 65535.
    if (first - 1 >= 11024) spans.emplace_back(10000, first - 1);
    if (last + 1 <= 64511) spans.emplace_back(last + 1, 65535);
    // When the ephemeral range leaves no room on either side, the port may come from inside it.
    if (spans.empty()) spans.emplace_back(1024, 65535);
    static std::mt19937 pick(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto& [low, high] = spans[pick() % spans.size()];
        const int port = std::uniform_int_distribution<int>(low, high)(pick);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // Binding to the wildcard address also fails when the port is taken on just one local
        // address.
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        // The bind is only a probe: the socket is closed at once and nothing reserves the port, so
        // a caller must reckon with losing it.
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (bound) return port;
    }
    return -1;
}

int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool have_ipv6_loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    // The port stays 0, so the kernel picks a free one and only a missing ::1 address makes the
    // bind fail, not a busy port.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

bool send_all(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would end the whole
        // test runner. A short send is continued from the new offset.
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string recv_for(int fd, std::chrono::milliseconds limit, size_t want) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (got.size() < want) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        // Asking for no more than is still wanted leaves later bytes in the socket for the next
        // call.
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& cwd,
                           const std::string& out_path, const std::string& err_path,
                           const std::vector<int>& pass_fds) {
    const int passed = static_cast<int>(pass_fds.size());
    // Made before the fork: the child of a threaded test may not allocate.
    std::vector<int> moved(pass_fds.size());
    std::vector<char*> args;
    // The pointers refer to the caller's strings, which outlive the fork and are copied into the
    // child with the rest of its memory.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        // Output paths are opened before the chdir, so relative ones count from the runner's
        // folder, not from cwd. _exit skips the runner's exit handlers and buffered output, which
        // the child has inherited.
        if (out < 0 || err < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) _exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Moved above their targets first, so that placing one never closes
        // another still to be placed; a dup2 also clears close-on-exec.
        for (int i = 0; i < passed; ++i) moved[i] = ::fcntl(pass_fds[i], F_DUPFD, 3 + passed);
        // For {4, 3}, copying 4 straight onto 3 would close the old 3 before its turn. Here both
        // are first duplicated to 5 or higher, then placed on 3 and 4.
        for (int i = 0; i < passed; ++i) {
            if (moved[i] < 0 || ::dup2(moved[i], 3 + i) != 3 + i) _exit(126);
        }
        // The program starts with the three standard streams alone, as from a
        // shell, and what it was passed: nothing of the test runner's leaks
        // into its descriptor count.
        ::close_range(static_cast<unsigned>(3 + passed), ~0U, 0);
        // The test runner may ignore SIGPIPE; the program gets the defaults.
        ::signal(SIGPIPE, SIG_DFL);
        ::execvp(args[0], args.data());
        // Reached only when the exec failed, so a missing program shows up as exit status 127, and
        // a failed set-up as 126.
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    // After the reap the kernel may give the pid to another process, which must not be hit by the
    // kill.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
}

void ChildProcess::signal(int sig) const {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
    if (reaped_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // WNOHANG returns 0 while the child runs, which leads to another round. The status is
        // stored raw, to be taken apart by exited_with.
        pid_t r = ::waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A zero limit makes this a single check, but it also reaps an ended child; the stored status
// remains available to wait_exit.
bool ChildProcess::running() { return !wait_exit(std::chrono::milliseconds(0)).has_value(); }

bool exited_with(const std::optional<int>& status, int code) {
    // No status, or death by a signal, is false for every code.
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

bool wait_listening(ChildProcess& proc, int port, std::chrono::milliseconds limit) {
    const bool settled = wait_until(
        [&] {
            // A child that has ended stops the wait at once instead of using up the limit; the
            // check after the wait then turns this into false.
            if (!proc.running()) return true;
            const int fd = connect_loopback(port);
            if (fd < 0) return false;
            ::close(fd);
            return true;
        },
        limit);
    return settled && proc.running();
}

std::vector<std::string> headless_chromium(const std::string& profile_dir) {
    std::vector<std::string> argv{"chromium",
                                  "--headless",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + profile_dir};
    if (geteuid() == 0) argv.push_back("--no-sandbox");
    return argv;
}

std::string read_folder(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code given, a folder that can't be opened yields an empty text instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        names.push_back(e.path().string());
    }
    // Directory order is unspecified, so names are sorted. The order is by bytes: "log.10" comes
    // before "log.2".
    std::sort(names.begin(), names.end());
    std::string all;
    for (const auto& n : names) all += read_file(n);
    return all;
}

}  // namespace support
