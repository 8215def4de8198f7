// Running one server as a program: the process set-up around the server
// object and the exit status. Main thread only.
#include "server/run.h"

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

int run_server(int argc, char** argv, const server_settings& settings) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argc > 0 ? argv[0] : "server");
        return 2;
    }
    // A client that leaves mid-response must cost that client only.
    signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();

    const int port = std::atoi(argv[1]);
    Webserver server(port, false, true, 1, 1024, settings);
    server.Start();
    if (server.Closed()) {
        std::fprintf(stderr, "server: %s\n", server.StartupError());
        return 1;
    }
    return 0;
}
