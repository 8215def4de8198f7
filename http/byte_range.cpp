// Reading one byte range and writing its Content-Range.
#include "http/byte_range.h"

#include <strings.h>

#include <cinttypes>
#include <cstdio>

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits at *p, saturating instead of overflowing: a position past
// any file is past this one too. False when there is no digit.
bool read_position(const char** p, int64_t* value) {
    if (!is_digit(**p)) return false;
    int64_t v = 0;
    for (; is_digit(**p); ++*p) {
        const int digit = **p - '0';
        v = v > (INT64_MAX - digit) / 10 ? INT64_MAX : v * 10 + digit;
    }
    *value = v;
    return true;
}

}  // namespace

byte_range parse_byte_range(const char* value, int64_t size) {
    const byte_range whole{range_kind::whole, 0, size - 1};
    if (value == nullptr) return whole;
    const char* p = value;
    while (is_space(*p)) ++p;
    if (strncasecmp(p, "bytes=", 6) != 0) return whole;
    p += 6;
    while (is_space(*p)) ++p;
    int64_t first = -1;
    int64_t last = -1;
    const bool has_first = read_position(&p, &first);
    if (*p++ != '-') return whole;
    const bool has_last = read_position(&p, &last);
    while (is_space(*p)) ++p;
    // A second range (or anything else) behind the first: the whole file
    // answers, which a client must accept.
    if (*p != '\0') return whole;

    if (has_first) {
        if (has_last && last < first) return whole;
        if (first >= size) return {range_kind::unsatisfiable, 0, 0};
        if (!has_last || last >= size) last = size - 1;
        return {range_kind::partial, first, last};
    }
    if (!has_last) return whole;
    // "-n": the last n bytes, all of them when the file is shorter.
    if (last == 0 || size == 0) return {range_kind::unsatisfiable, 0, 0};
    return {range_kind::partial, last >= size ? 0 : size - last, size - 1};
}

size_t format_content_range(const byte_range& range, int64_t size, char* out, size_t room) {
    int n = 0;
    switch (range.kind) {
        case range_kind::partial:
            n = std::snprintf(out, room, "bytes %" PRId64 "-%" PRId64 "/%" PRId64, range.first,
                              range.last, size);
            break;
        case range_kind::unsatisfiable:
            n = std::snprintf(out, room, "bytes */%" PRId64, size);
            break;
        case range_kind::whole:
            if (room > 0) out[0] = '\0';
            return 0;
    }
    return n > 0 && static_cast<size_t>(n) < room ? static_cast<size_t>(n) : 0;
}
