// Reading the start-up settings: the one place that picks the default
// build's reading or the site build's. Main thread only, before any other
// thread exists.
#include "server/startup.h"

#include <cstdio>
#include <cstdlib>

#include "check/build_profile.h"
#include "server/site_startup.h"

namespace {

// As the server was designed: the argument through atoi, text that is no
// number giving 0; the listening socket's own range check refuses it later,
// in the log as well as on standard error.
int read_design_startup(int argc, char** argv, startup_settings* out) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argc > 0 ? argv[0] : "server");
        return 2;
    }
    out->port = std::atoi(argv[1]);
    return -1;
}

}  // namespace

int read_startup(int argc, char** argv, startup_settings* out) {
    // The one choice the build makes: which start, and with it which profile.
    if constexpr (SITE_PROFILE) {
        out->profile = &site_profile();
        return read_site_startup(argc, argv, out);
    }
    out->profile = &design_profile();
    return read_design_startup(argc, argv, out);
}
