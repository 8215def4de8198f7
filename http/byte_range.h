// The site build's Range header: one "bytes=" range of a file of known size,
// and the Content-Range value that goes with the answer. Pure: any thread.
#ifndef HTTP_BYTE_RANGE_H
#define HTTP_BYTE_RANGE_H

#include <cstddef>
#include <cstdint>

enum class range_kind {
    // No range, several ranges, another unit or a value that does not parse:
    // the whole file with 200.
    whole,
    // first..last (both included, clipped to the file): 206.
    partial,
    // No byte of the file is in the range: 416.
    unsatisfiable,
};

struct byte_range {
    range_kind kind;
    int64_t first;
    int64_t last;
};

// `value` is the header's value, or null when there is none.
byte_range parse_byte_range(const char* value, int64_t size);

// "bytes first-last/size" for a partial answer, "bytes */size" for an
// unsatisfiable one, into `out` (zero-terminated); its length, 0 for a whole one.
size_t format_content_range(const byte_range& range, int64_t size, char* out, size_t room);

#endif  // HTTP_BYTE_RANGE_H
