// Which of the two builds this is. The default build's server starts with
// the design profile, the site build's (-DSITE=ON) with the site profile
// (http/profile.h). What a profile does is a value chosen at start; only the
// choice itself, the start-up settings that come with it, and the sizes of
// the record that holds a request (its receive buffer, its path) are read
// here, at compile time.
#ifndef CHECK_BUILD_PROFILE_H
#define CHECK_BUILD_PROFILE_H

inline constexpr bool SITE_PROFILE = SITE_BUILD != 0;

#endif  // CHECK_BUILD_PROFILE_H
