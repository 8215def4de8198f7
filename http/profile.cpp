// The one place the build's choice is read: which profile a server starts
// with when nothing else chooses one.
#include "http/profile.h"

#include "check/build_profile.h"

const http_profile& built_in_profile() {
    if constexpr (SITE_PROFILE) return site_profile();
    return design_profile();
}
