// The listening socket: made, configured, bound and opened step by step,
// each failed step logged, reported and undone. Main thread only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "logging/log.h"
#include "server/webserver.h"

namespace {

// The system's maximum: with a backlog of a few entries, a burst of connects
// overflows the queue and the dropped ones wait for SYN retries of a second
// and more.
constexpr int LISTEN_BACKLOG = SOMAXCONN;

}  // namespace

bool Webserver::InitSocket() {
    if (!settings.listen_fds.empty()) {
        // Bound, or passed by a service manager, before the server was made.
        listeners_ = settings.listen_fds;
        LOG_INFO("Server port:%d", port);
        return true;
    }
    if (port > 65535 || port < 1024) {
        LOG_ERROR("Port:%d error!", port);
        NoteStartupError("port %d is out of range (1024 to 65535)", port);
        return false;
    }
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));

    struct linger opt_linger = {0, 0};
    if (linger_on) opt_linger = {1, 1};

    listenfd = socket(AF_INET, SOCK_STREAM, 0);
    if (listenfd < 0) {
        const int err = errno;
        LOG_ERROR("Create socket error!");
        return FailSocketStep(err, "cannot create a socket");
    }
    if (setsockopt(listenfd, SOL_SOCKET, SO_LINGER, &opt_linger, sizeof opt_linger) < 0) {
        const int err = errno;
        LOG_ERROR("Init linger error!");
        return FailSocketStep(err, "cannot set SO_LINGER");
    }
    const int optval = 1;
    if (setsockopt(listenfd, SOL_SOCKET, SO_REUSEADDR, &optval, sizeof optval) == -1) {
        const int err = errno;
        LOG_ERROR("set socket setsockopt error!");
        return FailSocketStep(err, "cannot set SO_REUSEADDR");
    }
    if (bind(listenfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        const int err = errno;
        LOG_ERROR("Bind Port:%d error!", port);
        return FailSocketStep(err, "cannot bind port %d", port);
    }
    if (listen(listenfd, LISTEN_BACKLOG) < 0) {
        const int err = errno;
        LOG_ERROR("Listen port:%d error!", port);
        return FailSocketStep(err, "cannot listen on port %d", port);
    }
    LOG_INFO("Server port:%d", port);
    listeners_.push_back(listenfd);
    return true;
}

// The common tail of a failed step: the socket, if one was made, goes, and
// the step and the system's reason (errno saved by the caller before it
// logged) become the start-up error. Always false, for the caller to return.
bool Webserver::FailSocketStep(int err, const char* format, ...) {
    if (listenfd >= 0) DropListenSocket();
    char step[sizeof startup_error_];
    va_list args;
    va_start(args, format);
    vsnprintf(step, sizeof step, format, args);
    va_end(args);
    NoteStartupError("%s: %s", step, strerror(err));
    return false;
}

// A socket whose set-up failed is closed and forgotten, so the destructor
// cannot close a number that has been handed to another file since.
void Webserver::DropListenSocket() {
    close(listenfd);
    listenfd = -1;
}
