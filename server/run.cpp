// Running one server as a program: the settings read once, the process
// set-up around the server object and the exit status. Main thread only.
#include "server/run.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "check/build_profile.h"
#include "http/resolve.h"
#include "server/startup.h"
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

int serve(int port, const server_settings& settings) {
    Webserver server(port, false, true, 1, 1024, settings);
    server.Start();
    if (server.Closed()) {
        std::fprintf(stderr, "server: %s\n", server.StartupError());
        return 1;
    }
    return 0;
}

int run_server(int argc, char** argv, const server_settings& settings) {
    startup_settings start;
    const int status = read_startup(argc, argv, &start);
    if (status >= 0) return status;
    // A client that leaves mid-response must cost that client only.
    signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();

    server_settings own = settings;
    own.drain_seconds = start.drain_seconds;
    own.doc_root = start.root;
    own.profile = start.profile;
    if constexpr (SITE_PROFILE) {
        // Once, before any loop: every loop serves these same sockets.
        if (!open_site_listeners(start, &own.listen_fds)) return 1;
        own.loops = start.loops;
        own.hold_loop = start.hold_loop;
        own.hold_fd = start.hold_fd;
    }
    return serve(start.port, own);
}
