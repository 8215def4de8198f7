// The site build's reading of a request target: the query and the fragment
// cut off, the path percent-decoded into a caller's buffer, and every
// spelling that could lead out of the document root refused. Pure: no file
// is looked at, so any thread may call it.
#ifndef HTTP_TARGET_DECODE_H
#define HTTP_TARGET_DECODE_H

#include <cstddef>

enum class target_verdict {
    ok,
    // A bad escape, a control byte (raw or decoded, NUL included) or a path
    // that is not UTF-8 once decoded (overlong forms included): 400.
    malformed,
    // A ".." segment once decoded, with '/' or '\' around it: 403.
    outside_root,
    // The decoded path does not fit the caller's buffer: 414.
    too_long,
};

struct decoded_target {
    target_verdict verdict;
    // Bytes of the decoded path in the caller's buffer (its zero not counted).
    size_t length;
    // Bytes of the path as it was sent, before the '?' or '#': a redirect
    // repeats it without decoding it again.
    size_t raw_path_length;
    // The query as it was sent, from its '?' up to a '#' or the end; null
    // and 0 when there is none.
    const char* query;
    size_t query_length;
};

// Decodes the zero-terminated origin-form `target` (it begins with '/') into
// `out`, which holds `room` bytes including the terminating zero. Unless the
// verdict is ok, only the verdict means anything.
decoded_target decode_target(const char* target, char* out, size_t room);

#endif  // HTTP_TARGET_DECODE_H
