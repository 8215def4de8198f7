// Resolving a request target under the document root: every path and
// permission rule, and the mapping of the file that may be served.
//
// Runs on the worker that processes the connection, or in the site build on
// the loop thread, and blocks only in the file system calls. What is decided
// on is what was opened: each rule is applied to a descriptor, never to a
// name looked up a second time.
#ifndef HTTP_RESOLVE_H
#define HTTP_RESOLVE_H

#include <limits.h>
#include <sys/stat.h>

#include <cstddef>

#include "http/encoding.h"
#include "http/map_cache.h"
#include "http/open_files.h"
#include "http/request_parser.h"

// The directory files are served unless the start names another, without a
// trailing slash; fixed when the server is built.
extern const char* const BUILT_IN_DOC_ROOT;

// Bytes of the path of the requested file: the root and the target, cut.
inline constexpr int RESOLVE_PATH_SIZE = 200;
// The site build's: as long a path as the system takes, its zero included.
inline constexpr int SITE_PATH_SIZE = PATH_MAX;

// What resolve() found. `st` is the status of what was opened (zeros when
// nothing was), and for RESOURCE_MAPPED its size is the number of bytes at
// `map` (null for an empty file). `entry` is the cache's entry that holds
// `map`, or null when the mapping is the caller's alone.
// What only the site build's answer needs of the resolution. `status` is
// 301 for a folder named without its slash and 414 for a path longer than
// PATH_MAX or a name longer than NAME_MAX (both returned as
// REQUEST_MALFORMED, the default build's nearest answer), else 0. The raw
// path and the query point into the target as it was sent, for a
// redirect's Location.
struct site_resolution {
    int status;
    const char* raw_path;
    size_t raw_path_length;
    const char* query;
    size_t query_length;
};

struct resolved {
    struct stat st;
    char* map;
    map_entry* entry;
    site_resolution site;
};

// Builds `path` from `root` and `target` (which begins with '/'), applies the
// rules and, for a file that may be served, maps it through `cache` (or for
// this caller alone when `cache` is null). Returns RESOURCE_MAPPED,
// RESOURCE_MISSING, RESOURCE_DENIED, REQUEST_MALFORMED or SERVER_FAULT.
// Links are followed wherever they lead, and the folders they lead through
// are judged as the target's own are.
HTTP_CODE resolve(const char* root, const char* target, char (&path)[RESOLVE_PATH_SIZE],
                  map_cache* cache, resolved* out);

// The site build's resolution: the target's query and fragment cut, its
// path decoded, `..` refused in every spelling, a folder's index.html served
// (403 without one), a folder without its slash redirected, and links
// followed only when they lead inside the root (403 otherwise). The default
// build's folder rules hold as they are. The path is limited only by the
// system: the whole of it to PATH_MAX, each name to NAME_MAX (414 beyond).
//
// With `files` (the loop thread's open files), a path walked less than their
// interval ago is served from the descriptor its walk opened, after one
// fstat shows the file unchanged, and a file the walk lets through is kept
// there for the next request.
HTTP_CODE resolve_site(const char* root, const char* target, char (&path)[SITE_PATH_SIZE],
                       map_cache* cache, resolved* out, open_files* files = nullptr);

// The site build's precompressed sibling of the file at `path` (the path
// resolve_site built, root included): for the first of `codings` whose
// sibling, `path` with ".br" or ".gz" behind it, passes the file's own
// rules, is not empty and was modified no earlier than `not_older_than`
// (the file's time), that coding, with the sibling mapped through `cache`
// into `out`; identity, and nothing held, when there is none.
// With `files`, a sibling kept there is served after its fstat, and one
// found by the walk is kept.
content_coding resolve_sibling(const char* root, const char* path, const accepted_codings& codings,
                               const timespec& not_older_than, map_cache* cache, resolved* out,
                               open_files* files = nullptr);

// Any thread: the response no longer reads from a mapping resolve() made.
void release_mapping(char* map, map_entry* entry, off_t size);

#endif  // HTTP_RESOLVE_H
