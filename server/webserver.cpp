// The server object: construction in the order the start-up lines report
// it, the run of the loop, and the end. Main thread only.
#include "server/webserver.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "http/access_log.h"
#include "logging/log.h"
#include "server/client_table.h"
#include "server/event_loop.h"
#include "server/notify.h"
#include "server/signal_relay.h"
#include "trace/trace.h"

namespace {

// Bytes of served files the workers keep mapped between responses.
constexpr size_t MAP_CACHE_BYTES = size_t{32} << 20;
// The site build's compressed forms of the kept files: at most two per file,
// each smaller than the file, so twice the mappings' bound never refuses one
// of a kept file; the largest is the largest file the cache keeps.
constexpr size_t CODED_FORM_BYTES = size_t{64} << 20;
constexpr size_t LARGEST_CODED_FILE = size_t{8} << 20;

}  // namespace

Webserver::Webserver(int port_number, bool linger, bool log_on, int log_level, int log_queue_size,
                     const server_settings& server_settings)
    : settings(server_settings),
      port(port_number),
      linger_on(linger),
      closed(false),
      pool(nullptr),
      conn_table(nullptr),
      files_(nullptr),
      listenfd(-1) {
    conn_table = new_conn_table(MAX_CLIENTS);
    files_ = new map_cache(MAP_CACHE_BYTES, variant_budget(CODED_FORM_BYTES, LARGEST_CODED_FILE));
    try {
        // Several loops hand off to one pool: the queue holds as many
        // requests for each as it would for one.
        pool = new PthreadPool<http_conn>(settings.pool_min_threads, settings.pool_max_threads,
                                          settings.pool_queue_limit * settings.loops);
    } catch (...) {
        TRACE_LINE(TXT_POOL_FAILED);
    }
    if (log_on && !Log::Instance()->init(log_level, settings.log_dir, ".log", log_queue_size)) {
        // Nothing can be logged, so the reason goes to standard error alone.
        const int err = errno;
        NoteStartupError("cannot open the log in ./log: %s", strerror(err));
        closed = true;
        return;
    }

    if (pool == nullptr) {
        // Without workers no request could ever be answered.
        LOG_ERROR("Create thread pool error!");
        NoteStartupError("could not create the worker pool");
        closed = true;
    } else if (profile_or_built_in(settings.profile).keeps_access_log() && log_on &&
               !OpenAccessLog()) {
        closed = true;
    } else if (!InitSocket()) {
        closed = true;
    }

    if (closed) {
        LOG_ERROR("========== Server init error!==========");
    } else {
        LOG_INFO("========== Server init ==========");
        LOG_INFO("Port:%d,OpenLinger:%s", port, linger_on ? "true" : "false");
        LOG_INFO("LogSys level:%d", log_level);
        LOG_INFO("Thread max num:%d", pool->Snapshot().max_threads);
    }
}

bool Webserver::OpenAccessLog() {
    if (Log::Instance()->OpenAccess(ACCESS_LOG_PATH)) return true;
    const int err = errno;
    LOG_ERROR("cannot open the access log %s: %s", ACCESS_LOG_PATH, strerror(err));
    NoteStartupError("cannot open the access log %s: %s", ACCESS_LOG_PATH, strerror(err));
    return false;
}

void Webserver::NoteStartupError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(startup_error_, sizeof startup_error_, format, args);
    va_end(args);
}

void Webserver::Start() {
    // Without a listening socket there is nothing to serve; main reports why.
    if (closed) return;
    LOG_INFO("========== Server start ==========");
    std::vector<std::unique_ptr<event_loop>> loops;
    for (int i = 0; i < settings.loops; ++i) {
        loops.push_back(std::make_unique<event_loop>(settings, conn_table, MAX_CLIENTS, pool));
        loop_context& context = loops.back()->Context();
        context.index = i;
        context.users = &users_;
        context.files = files_;
        const char* why = "";
        if (!loops.back()->Open(listeners_, &why)) {
            // Without an epoll instance or the signal pair no event and no
            // SIGTERM would ever be seen.
            const int err = errno;
            NoteStartupError("%s: %s", why, strerror(err));
            closed = true;
            return;
        }
    }
    signal_relay::InstallAll();
    // Only now, with every loop listening: a service manager may send
    // SIGTERM at once, and it must find its handler.
    if (!notify_ready()) std::fprintf(stderr, "server: READY=1 could not be sent\n");
    alarm(static_cast<unsigned>(settings.tick_period));
    std::vector<std::thread> threads;
    for (size_t i = 1; i < loops.size(); ++i) {
        threads.emplace_back([loop = loops[i].get()] {
            while (loop->RunOnce(loop->WaitLimitMs())) {
            }
            // A loop whose wait failed ends the others too: a process with
            // a loop less would go on serving fewer clients unnoticed.
            if (loop->StopSignal() == 0) kill(getpid(), SIGTERM);
        });
    }
    event_loop& first = *loops[0];
    while (first.RunOnce(first.WaitLimitMs())) {
    }
    if (loops.size() > 1 && first.StopSignal() == 0) kill(getpid(), SIGTERM);
    for (std::thread& t : threads) t.join();
    // The workers re-arm descriptors in the loops' epoll instances and may
    // log; they end, each after the task in its hands, before the loops go
    // and before the log is destroyed at exit. Queued tasks are left: their
    // clients go with the process.
    pool->stop();
    // Last, so that no worker's line can follow it.
    if (profile_or_built_in(settings.profile).logs_stop()) {
        if (loops.size() > 1) {
            for (const auto& loop : loops) {
                LOG_INFO("Loop %d accepted %lu clients", loop->Context().index, loop->Accepted());
            }
        }
        if (first.StopSignal() != 0) LOG_INFO("========== Server stop ==========");
    }
}

Webserver::~Webserver() {
    for (int fd : listeners_) close(fd);
    closed = true;
    delete pool;
    // Only now: no worker is left to read a mapping.
    delete files_;
    release_conn_table(conn_table, MAX_CLIENTS);
}
