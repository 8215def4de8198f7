// The site build's start-up settings: the strict port, SERVER_LOOPS,
// SERVER_ROOT, SERVER_LISTEN and SERVER_DRAIN_SECONDS, and `--check`. Main
// thread only.
#ifndef SERVER_SITE_STARTUP_H
#define SERVER_SITE_STARTUP_H

#include <string>
#include <vector>

#include "server/startup.h"

// The longest root: the resolver builds root and target in one buffer of
// RESOLVE_PATH_SIZE bytes, and the build refuses a DOC_ROOT as long.
inline constexpr size_t ROOT_LIMIT = 198;
// The longest drain a stop may be given, in seconds.
inline constexpr int DRAIN_LIMIT = 3600;
inline constexpr int DEFAULT_DRAIN_SECONDS = 10;

// As read_startup, for the site build: every wrong setting is reported, one
// line each, before the status is returned.
int read_site_startup(int argc, char** argv, startup_settings* out);

// Reads a SERVER_LOOPS value into `loops`: nullptr (unset) is 1; empty or
// "auto" is the number of CPUs this process may run on; otherwise a decimal
// number from 1 to MAX_LOOPS. False, with `loops` untouched, for anything
// else.
bool parse_loops(const char* value, int* loops);

// A port as the site build takes it: decimal digits only, 1024 to 65535.
bool parse_site_port(const char* text, int* port);
// A SERVER_LISTEN list: ADDRESS:PORT, [IPv6]:PORT or PORT, comma-separated.
// A bare PORT is every IPv4 and IPv6 address on it. False, with the item at
// fault in `why`, for anything else.
bool parse_listen_list(const char* text, std::vector<listen_address>* out, std::string* why);

#endif  // SERVER_SITE_STARTUP_H
