// The server object: construction in the order the start-up lines report
// it, the run of the loop, and the end. Main thread only.
#include "server/webserver.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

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
      listenfd(-1) {
    conn_table = new_conn_table(MAX_CLIENTS);
    http_conn::use_profile(settings.profile != nullptr ? *settings.profile : built_in_profile());
    // Never released: a worker of a pool that was never stopped may be in
    // it at exit. Reachable through the record's class all the same.
    if (http_conn::m_map_cache == nullptr) {
        http_conn::m_map_cache =
            new map_cache(MAP_CACHE_BYTES, variant_budget(CODED_FORM_BYTES, LARGEST_CODED_FILE));
    }
    try {
        pool = new PthreadPool<http_conn>(settings.pool_min_threads, settings.pool_max_threads,
                                          settings.pool_queue_limit);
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
    } else if (http_conn::profile().keeps_access_log() && log_on && !OpenAccessLog()) {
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
    // Every loop's instance appends to the same file, whatever folder its
    // dated series has.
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
    event_loop loop(settings, conn_table, MAX_CLIENTS, pool);
    const char* why = "";
    if (!loop.Open(listeners_, &why)) {
        // Without an epoll instance or the signal pair no event and no
        // SIGTERM would ever be seen.
        const int err = errno;
        NoteStartupError("%s: %s", why, strerror(err));
        closed = true;
        return;
    }
    signal_relay::InstallAll();
    // Only now: a service manager may send SIGTERM at once, and it must find
    // its handler.
    if (settings.ready_fd >= 0) {
        // A pipe write of a few bytes is whole; a supervisor that went away
        // cannot be told, and its instances die with it.
        const ssize_t sent = write(settings.ready_fd, &settings.ready_token, sizeof(int));
        static_cast<void>(sent);
    } else if (!notify_ready()) {
        std::fprintf(stderr, "server: READY=1 could not be sent\n");
    }
    alarm(static_cast<unsigned>(settings.tick_period));
    while (loop.RunOnce(loop.WaitLimitMs())) {
    }
    // The workers re-arm descriptors in this loop's epoll instance and may
    // log; they end, each after the task in its hands, before the loop goes
    // and before the log is destroyed at exit. Queued tasks are left: their
    // clients go with the process.
    pool->stop();
    // Last, so that no worker's line can follow it.
    if (http_conn::profile().logs_stop() && loop.StopSignal() != 0) {
        LOG_INFO("========== Server stop ==========");
    }
}

Webserver::~Webserver() {
    for (int fd : listeners_) close(fd);
    closed = true;
    delete pool;
    release_conn_table(conn_table, MAX_CLIENTS);
}
