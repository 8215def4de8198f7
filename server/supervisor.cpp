// The supervisor of several instances on one port. Main thread only, and the
// only thread of its process: children are forked, never exec'd, so each
// one starts as a copy of a process that holds no lock and runs no thread.
#include "server/supervisor.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "server/notify.h"
#include "server/run.h"

namespace {

// An instance still running this long after its drain bound is killed, so
// that a stop always ends.
constexpr double STOP_GRACE_SECONDS = 5;
// More crashes than this within the window and the instance is given up:
// every instance runs the same code on the same files, so a loop that keeps
// crashing is a fault for the operator, not one a restart mends.
constexpr size_t CRASH_LIMIT = 5;
constexpr double CRASH_WINDOW_SECONDS = 30;

double monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int cpus_we_may_use() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count < 1 ? 1 : count;
}

const char* describe(int status, char* text, size_t size) {
    if (WIFSIGNALED(status)) {
        snprintf(text, size, "killed by signal %d", WTERMSIG(status));
    } else {
        snprintf(text, size, "exit status %d", WEXITSTATUS(status));
    }
    return text;
}

struct instance {
    pid_t pid = -1;
    bool ready = false;
    // When it crashed, within the last window.
    std::deque<double> crashes;
};

class supervisor {
  public:
    supervisor(int port, const server_settings& settings, int loops,
               const std::vector<std::vector<int>>& sets, const sigset_t& old_mask, int signal_fd,
               const int ready_pipe[2])
        : port_(port),
          settings_(settings),
          sets_(sets),
          instances_(static_cast<size_t>(loops)),
          old_mask_(old_mask),
          signal_fd_(signal_fd),
          ready_read_(ready_pipe[0]),
          ready_write_(ready_pipe[1]) {}

    int Run() {
        for (size_t i = 0; i < instances_.size() && !stopping_; ++i) {
            if (!Spawn(i)) {
                result_ = 1;
                BeginStop(SIGTERM);
            }
        }
        while (Live() > 0) {
            int timeout_ms = -1;
            if (stopping_) {
                const double left = kill_at_ - monotonic_now();
                timeout_ms = left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
            }
            pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {ready_read_, POLLIN, 0}};
            const int n = poll(fds, 2, timeout_ms);
            if (n < 0 && errno != EINTR) {
                std::perror("server: poll");
                return 1;
            }
            if (stopping_ && monotonic_now() >= kill_at_) KillRemaining();
            if (n > 0 && (fds[1].revents & POLLIN)) OnReadyTokens();
            if (n > 0 && (fds[0].revents & POLLIN)) OnSignals();
        }
        return result_;
    }

  private:
    // The child's side runs run_server to its end and never returns here.
    bool Spawn(size_t index) {
        const pid_t parent = getpid();
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("server: fork");
            return false;
        }
        if (pid == 0) RunInstance(index, parent);
        instances_[index].pid = pid;
        instances_[index].ready = false;
        return true;
    }

    [[noreturn]] void RunInstance(size_t index, pid_t parent) {
        close(signal_fd_);
        close(ready_read_);
        // A supervisor killed outright takes its instances with it, each
        // draining its log, instead of leaving them on the port.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) std::exit(0);
        sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
        // Readiness is the supervisor's to report, once for all.
        unsetenv("NOTIFY_SOCKET");
        char log_dir[32];
        snprintf(log_dir, sizeof log_dir, "./log/%zu", index);
        server_settings own = settings_;
        own.log_dir = log_dir;
        const size_t mine = sets_.size() == 1 ? 0 : index;
        // Another loop's sockets are that loop's alone.
        for (size_t k = 0; k < sets_.size(); ++k) {
            if (k == mine) continue;
            for (int fd : sets_[k]) close(fd);
        }
        own.listen_fds = sets_[mine];
        own.ready_fd = ready_write_;
        own.ready_token = static_cast<int>(index);
        // Instances share the CPUs: idle workers of each would only wait
        // for tasks beside the others'. The pool still grows under a backlog.
        own.pool_min_threads = 1;
        // exit, not _exit: the log drains in its static destructor.
        std::exit(serve(port_, own));
    }

    size_t Live() const {
        size_t live = 0;
        for (const instance& in : instances_) live += in.pid > 0 ? 1 : 0;
        return live;
    }

    void Forward(int sig) {
        for (const instance& in : instances_) {
            if (in.pid > 0) kill(in.pid, sig);
        }
    }

    void BeginStop(int sig) {
        if (!stopping_) {
            stopping_ = true;
            const int drain = settings_.drain_seconds > 0 ? settings_.drain_seconds : 0;
            kill_at_ = monotonic_now() + drain + STOP_GRACE_SECONDS;
        }
        Forward(sig);
    }

    void KillRemaining() {
        for (size_t i = 0; i < instances_.size(); ++i) {
            if (instances_[i].pid <= 0) continue;
            std::fprintf(stderr, "server: loop %zu did not stop in time and is killed\n", i);
            kill(instances_[i].pid, SIGKILL);
        }
        // Once: the reaping of the killed ones comes as SIGCHLD.
        kill_at_ = monotonic_now() + 3600;
    }

    void OnReadyTokens() {
        int tokens[64];
        const ssize_t got = read(ready_read_, tokens, sizeof tokens);
        if (got <= 0) return;
        for (size_t k = 0; k < static_cast<size_t>(got) / sizeof(int); ++k) {
            const int index = tokens[k];
            if (index >= 0 && static_cast<size_t>(index) < instances_.size() &&
                instances_[static_cast<size_t>(index)].pid > 0) {
                instances_[static_cast<size_t>(index)].ready = true;
            }
        }
        if (notified_ || stopping_) return;
        for (const instance& in : instances_) {
            if (!in.ready) return;
        }
        notified_ = true;
        if (!notify_ready()) std::fprintf(stderr, "server: READY=1 could not be sent\n");
    }

    void OnSignals() {
        signalfd_siginfo info;
        while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            const int sig = static_cast<int>(info.ssi_signo);
            if (sig == SIGTERM || sig == SIGINT) {
                BeginStop(sig);
            } else if (sig == SIGHUP || sig == SIGUSR1) {
                Forward(sig);
            } else if (sig == SIGCHLD) {
                ReapChildren();
            }
        }
    }

    void ReapChildren() {
        int status = 0;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            for (size_t i = 0; i < instances_.size(); ++i) {
                if (instances_[i].pid == pid) OnInstanceEnded(i, status);
            }
        }
    }

    void OnInstanceEnded(size_t index, int status) {
        instance& in = instances_[index];
        in.pid = -1;
        in.ready = false;
        char how[48];
        if (stopping_) {
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::fprintf(stderr, "server: loop %zu ended with %s\n", index,
                             describe(status, how, sizeof how));
            }
            return;
        }
        // It printed its reason; a start that failed once fails again.
        if (WIFEXITED(status) && (WEXITSTATUS(status) == 1 || WEXITSTATUS(status) == 2)) {
            std::fprintf(stderr, "server: loop %zu could not start\n", index);
            result_ = 1;
            BeginStop(SIGTERM);
            return;
        }
        const double now = monotonic_now();
        in.crashes.push_back(now);
        while (!in.crashes.empty() && in.crashes.front() < now - CRASH_WINDOW_SECONDS) {
            in.crashes.pop_front();
        }
        if (in.crashes.size() > CRASH_LIMIT) {
            std::fprintf(stderr, "server: loop %zu ended %zu times in %.0f s and is given up\n",
                         index, in.crashes.size(), CRASH_WINDOW_SECONDS);
            result_ = 3;
            BeginStop(SIGTERM);
            return;
        }
        std::fprintf(stderr, "server: loop %zu ended with %s and is started again\n", index,
                     describe(status, how, sizeof how));
        if (!Spawn(index)) {
            result_ = 3;
            BeginStop(SIGTERM);
        }
    }

    const int port_;
    const server_settings settings_;
    const std::vector<std::vector<int>> sets_;
    std::vector<instance> instances_;
    const sigset_t old_mask_;
    const int signal_fd_;
    const int ready_read_;
    const int ready_write_;
    bool stopping_ = false;
    bool notified_ = false;
    double kill_at_ = 0;
    int result_ = 0;
};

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

int run_supervisor(int port, const server_settings& settings, int loops,
                   const std::vector<std::vector<int>>& sets) {
    // Each instance makes its own folder in it.
    mkdir("./log", 0777);

    sigset_t relayed, old_mask;
    sigemptyset(&relayed);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCHLD}) sigaddset(&relayed, sig);
    sigprocmask(SIG_BLOCK, &relayed, &old_mask);
    const int signal_fd = signalfd(-1, &relayed, SFD_CLOEXEC | SFD_NONBLOCK);
    int ready_pipe[2] = {-1, -1};
    if (signal_fd < 0 || pipe2(ready_pipe, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "server: cannot set up the supervisor: %s\n", strerror(errno));
        return 1;
    }
    supervisor sv(port, settings, loops, sets, old_mask, signal_fd, ready_pipe);
    return sv.Run();
}
