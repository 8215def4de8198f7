// Escaping what a client sent, and the one access line.
#include "http/access_log.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstring>

#include "logging/log.h"

namespace {

// An escaped target of this size keeps a line readable; a longer one is cut.
constexpr size_t TARGET_TEXT_SIZE = 2048;
constexpr size_t METHOD_TEXT_SIZE = 64;
// Methods are short; a long one is cut, and says so.
constexpr size_t METHOD_LIMIT = 256;

// Length of the well-formed UTF-8 sequence at `p` (at most `left` bytes), or
// 0 when the bytes there are not one.
size_t utf8_length(const unsigned char* p, size_t left) {
    const unsigned char c = p[0];
    size_t n = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0) low = 0xa0;
        if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0) low = 0x90;
        if (c == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (left < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if (p[i] < low || p[i] > high) return 0;
        low = 0x80;
        high = 0xbf;
    }
    // U+0080 to U+009F are the C1 controls; some terminals obey them.
    if (c == 0xc2 && p[1] <= 0x9f) return 0;
    return n;
}

bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// How many bytes of `p` the next piece takes (`left` of them remain), and
// whether it is copied as it is or written as \xHH.
struct piece {
    size_t take;
    bool escaped;
};
piece next_piece(const unsigned char* p, size_t left) {
    if (plain_ascii(p[0])) return {1, false};
    const size_t n = p[0] >= 0x80 ? utf8_length(p, left) : 0;
    return n != 0 ? piece{n, false} : piece{1, true};
}

size_t escaped_length(const unsigned char* p, size_t len) {
    size_t total = 0;
    for (size_t i = 0; i < len;) {
        const piece next = next_piece(p + i, len - i);
        total += next.escaped ? 4 : next.take;
        i += next.take;
    }
    return total;
}

}  // namespace

size_t escape_log_text(const char* text, size_t len, char* out, size_t room) {
    static constexpr char HEX[] = "0123456789abcdef";
    static constexpr char CUT[] = "...";
    if (room == 0) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    // A text that does not fit whole leaves room for the cut mark.
    const bool whole = escaped_length(p, len) < room;
    const size_t limit = whole ? room - 1 : (room > sizeof CUT ? room - sizeof CUT : 0);
    size_t o = 0;
    size_t i = 0;
    while (i < len) {
        const piece next = next_piece(p + i, len - i);
        const size_t produced = next.escaped ? 4 : next.take;
        if (o + produced > limit) break;
        if (next.escaped) {
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = HEX[p[i] >> 4];
            out[o++] = HEX[p[i] & 0xf];
        } else {
            std::memcpy(out + o, p + i, next.take);
            o += next.take;
        }
        i += next.take;
    }
    if (!whole && o + sizeof CUT <= room) {
        std::memcpy(out + o, CUT, sizeof CUT - 1);
        o += sizeof CUT - 1;
    }
    out[o] = '\0';
    return o;
}

void log_access(const sockaddr_in& peer, const char* method, const char* target, size_t target_len,
                int status, int64_t body_bytes, int64_t micros) {
    // The work is done only when the line is written at all.
    Log* log = Log::Instance();
    if (!log->IsOpen() || log->GetLevel() > 1) return;
    char ip[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip) == nullptr) ip[0] = '\0';
    char method_text[METHOD_TEXT_SIZE];
    escape_log_text(method, strnlen(method, METHOD_LIMIT), method_text, sizeof method_text);
    char target_text[TARGET_TEXT_SIZE];
    escape_log_text(target, target_len, target_text, sizeof target_text);
    LOG_INFO("%s:%u \"%s %s\" %d %" PRId64 " %" PRId64 "us", ip,
             static_cast<unsigned>(ntohs(peer.sin_port)), method_text, target_text, status,
             body_bytes, micros);
}
