// Program entry: one server on the port given on the command line.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "server/webserver.h"

namespace {

// The connection table has room for 65536 clients; let the process open as
// many descriptors as its hard limit allows.
void raise_descriptor_limit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argc > 0 ? argv[0] : "server");
        return 2;
    }
    // A client that leaves mid-response must cost that client only.
    signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();

    const int port = std::atoi(argv[1]);
    Webserver server(port, false, true, 1, 1024);
    server.Start();
    // The log is destroyed at exit, and a worker may log (a close in
    // process); so every worker is ended and joined first, each after the
    // task in its hands. Queued tasks are left: their clients go with us.
    if (server.pool != nullptr) server.pool->stop();
    if (server.closed) {
        std::fprintf(stderr, "server: %s\n", server.StartupError());
        return 1;
    }
    return 0;
}
