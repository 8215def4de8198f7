// Small helpers shared by the test executables: temporary folders, files,
// free loopback ports, child processes and bounded waits.
#ifndef TESTS_SUPPORT_SUPPORT_H
#define TESTS_SUPPORT_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support {

using namespace std::chrono_literals;

// A fresh folder under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);
bool file_exists(const std::string& path);
// Waits until a file written now would carry another modification time than
// `path` has: the file system's clock moves in ticks, and a rewrite of the
// same size within one looks like no change at all. False past a bound.
bool wait_for_file_clock(const std::string& path);
std::vector<std::string> split_lines(const std::string& text);
// How often `what` occurs in `text`, overlapping occurrences included.
size_t count_of(const std::string& text, const std::string& what);
// `text` matches `shape`, where each 'd' of the shape stands for one digit.
bool has_shape(const std::string& text, const std::string& shape);
// Every piece of `text` that stands between an `open` and the next `close`.
std::vector<std::string> all_between(const std::string& text, const std::string& open,
                                     const std::string& close);

// Polls `done` until it holds or `limit` has passed; true when it held.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// Whether `fd` names an open descriptor of this process.
bool is_open(int fd);

// How the epoll instance `epfd` watches `fd`, as the kernel itself lists it
// in /proc (mask and data field), or nothing when `fd` is not registered.
struct EpollRegistration {
    unsigned events;
    unsigned long long data;
};
std::optional<EpollRegistration> epoll_registration(int epfd, int fd);

// A port that nothing was bound to a moment ago, outside the kernel's
// ephemeral range.
int free_port();
// The kernel's ephemeral range of local ports, first and last.
std::pair<int, int> ephemeral_ports();

// A connected TCP socket to 127.0.0.1:port, or -1.
int connect_loopback(int port);
// True when a socket can be bound to ::1 (a network namespace may have no
// IPv6 at all).
bool have_ipv6_loopback();
bool send_all(int fd, const std::string& bytes);
// Reads until the peer closes, `limit` passes, or `want` bytes have come.
std::string recv_for(int fd, std::chrono::milliseconds limit, size_t want = SIZE_MAX);

// A program started with fork and exec (found on PATH unless the name has
// a slash), its standard output and error
// going to files; killed and reaped when the object goes.
class ChildProcess {
  public:
    // `pass_fds` become the child's descriptors 3, 4, ... in that order, as a
    // service manager passes its listening sockets; nothing else is kept.
    ChildProcess(const std::vector<std::string>& argv, const std::string& cwd,
                 const std::string& out_path, const std::string& err_path,
                 const std::vector<int>& pass_fds = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    // The wait status once the child has ended within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    bool running();

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// The wait status of `wait_exit` says the process ended normally with `code`.
bool exited_with(const std::optional<int>& status, int code);

// Waits until `proc` accepts a connection on `port` or has ended; true when
// it is up and running.
bool wait_listening(ChildProcess& proc, int port,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

// Headless Chromium's command line up to the page: no network of its own,
// a fresh profile in `profile_dir`, and the sandbox off only for root, whom
// it refuses to run under otherwise.
std::vector<std::string> headless_chromium(const std::string& profile_dir);

// Every file of the folder `dir`, oldest name first, as one text: a
// server's log with its rotations.
std::string read_folder(const std::string& dir);

}  // namespace support

#endif  // TESTS_SUPPORT_SUPPORT_H
