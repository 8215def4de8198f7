// Which of the two builds this is. The default build answers exactly as the
// server was designed to; the site build (-DSITE=ON) serves real sites to
// browsers. Code asks this one constant with `if constexpr`, so each build
// still compiles and type-checks the other's branch.
#ifndef CHECK_BUILD_PROFILE_H
#define CHECK_BUILD_PROFILE_H

inline constexpr bool SITE_PROFILE = SITE_BUILD != 0;

#endif  // CHECK_BUILD_PROFILE_H
