// Program entry: one server, with the settings it was built with, on the
// port given on the command line; in the site build, as many instances on
// that port as SERVER_LOOPS asks for.
#include <cstdio>
#include <cstdlib>

#include "check/build_profile.h"
#include "server/run.h"
#include "server/supervisor.h"

int main(int argc, char** argv) {
    const server_settings settings{};
    if constexpr (SITE_PROFILE) {
        const char* asked = std::getenv("SERVER_LOOPS");
        int loops = 1;
        if (!parse_loops(asked, &loops)) {
            std::fprintf(stderr,
                         "server: SERVER_LOOPS=%s is not a number of loops (1 to %d, or empty "
                         "for one a CPU)\n",
                         asked, MAX_LOOPS);
            return 1;
        }
        if (loops > 1) return run_supervisor(argc, argv, settings, loops);
    }
    return run_server(argc, argv, settings);
}
