// Resolving a request target under the document root: every path and
// permission rule, and the mapping of the file that may be served.
//
// Runs on the worker that processes the connection and blocks it only in
// the file system calls. What is decided on is what was opened: each rule is
// applied to a descriptor, never to a name looked up a second time.
#ifndef HTTP_RESOLVE_H
#define HTTP_RESOLVE_H

#include <sys/stat.h>

#include "http/map_cache.h"
#include "http/request_parser.h"

// The directory files are served from, without a trailing slash; fixed when
// the server is built. Only read while the server runs.
extern const char* doc_root;

// Bytes of the path of the requested file: the root and the target, cut.
inline constexpr int RESOLVE_PATH_SIZE = 200;

// What resolve() found. `st` is the status of what was opened (zeros when
// nothing was), and for RESOURCE_MAPPED its size is the number of bytes at
// `map` (null for an empty file). `entry` is the cache's entry that holds
// `map`, or null when the mapping is the caller's alone.
struct resolved {
    struct stat st;
    char* map;
    map_entry* entry;
};

// Builds `path` from `root` and `target` (which begins with '/'), applies the
// rules and, for a file that may be served, maps it through `cache` (or for
// this caller alone when `cache` is null). Returns RESOURCE_MAPPED,
// RESOURCE_MISSING, RESOURCE_DENIED, REQUEST_MALFORMED or SERVER_FAULT.
HTTP_CODE resolve(const char* root, const char* target, char (&path)[RESOLVE_PATH_SIZE],
                  map_cache* cache, resolved* out);

// Any thread: the response no longer reads from a mapping resolve() made.
void release_mapping(char* map, map_entry* entry, off_t size);

#endif  // HTTP_RESOLVE_H
