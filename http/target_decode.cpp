// Percent-decoding and the checks that run over the decoded bytes, in one
// pass: the escapes, the UTF-8 shape, the segments and the length.
#include "http/target_decode.h"

#include <cstdint>

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Checks decoded bytes one at a time for well-formed UTF-8. Overlong forms,
// surrogates and code points past U+10FFFF are refused: "%c0%ae" must never
// be read as a dot by anything further down.
class utf8_shape {
  public:
    bool take(unsigned char c) {
        if (pending_ == 0) {
            if (c < 0x80) return true;
            low_ = 0x80;
            high_ = 0xbf;
            if (c >= 0xc2 && c <= 0xdf) {
                pending_ = 1;
            } else if (c >= 0xe0 && c <= 0xef) {
                pending_ = 2;
                if (c == 0xe0) low_ = 0xa0;
                if (c == 0xed) high_ = 0x9f;
            } else if (c >= 0xf0 && c <= 0xf4) {
                pending_ = 3;
                if (c == 0xf0) low_ = 0x90;
                if (c == 0xf4) high_ = 0x8f;
            } else {
                return false;
            }
            return true;
        }
        if (c < low_ || c > high_) return false;
        low_ = 0x80;
        high_ = 0xbf;
        --pending_;
        return true;
    }
    bool complete() const { return pending_ == 0; }

  private:
    int pending_ = 0;
    unsigned char low_ = 0x80;
    unsigned char high_ = 0xbf;
};

bool is_separator(unsigned char c) { return c == '/' || c == '\\'; }

}  // namespace

decoded_target decode_target(const char* target, char* out, size_t room) {
    decoded_target result{target_verdict::ok, 0, 0, nullptr, 0};
    const char* p = target;
    utf8_shape shape;
    // Bytes of the segment being decoded, and whether all of them are dots.
    size_t segment = 0;
    bool only_dots = true;
    bool dot_dot = false;
    bool too_long = false;
    size_t written = 0;
    for (; *p != '\0' && *p != '?' && *p != '#'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '%') {
            const int high = hex_value(p[1]);
            const int low = high < 0 ? -1 : hex_value(p[2]);
            if (low < 0) {
                result.verdict = target_verdict::malformed;
                return result;
            }
            c = static_cast<unsigned char>(high * 16 + low);
            p += 2;
        }
        if (is_control(c) || !shape.take(c)) {
            result.verdict = target_verdict::malformed;
            return result;
        }
        // A backslash is a plain byte of a name to this file system, but
        // not to every tool that reads a path, so it ends a segment here.
        if (is_separator(c)) {
            if (segment == 2 && only_dots) dot_dot = true;
            segment = 0;
            only_dots = true;
        } else {
            ++segment;
            only_dots = only_dots && c == '.';
        }
        if (written + 1 < room) {
            out[written] = static_cast<char>(c);
        } else {
            too_long = true;
        }
        ++written;
    }
    if (segment == 2 && only_dots) dot_dot = true;
    result.raw_path_length = static_cast<size_t>(p - target);
    const char* query_end = p;
    if (*p == '?') {
        result.query = p;
        while (*query_end != '\0' && *query_end != '#') ++query_end;
        result.query_length = static_cast<size_t>(query_end - p);
    }
    // Nothing of the rest is used, but it may end up in a redirect's
    // Location and in the log: no control byte may travel that far.
    for (const char* q = p; *q != '\0'; ++q) {
        if (is_control(static_cast<unsigned char>(*q))) {
            result.verdict = target_verdict::malformed;
            return result;
        }
    }
    if (!shape.complete()) {
        result.verdict = target_verdict::malformed;
    } else if (too_long) {
        result.verdict = target_verdict::too_long;
    } else if (dot_dot) {
        result.verdict = target_verdict::outside_root;
    }
    if (room > 0) out[too_long ? room - 1 : written] = '\0';
    result.length = too_long ? 0 : written;
    return result;
}
