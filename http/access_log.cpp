// Escaping what a client sent, and the access line. Runs on the worker or
// the loop thread that ends a response; allocates only the line itself.
#include "http/access_log.h"

#include <netinet/in.h>
#include <sys/time.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "http/utf8.h"
#include "logging/log.h"

namespace {

constexpr char HEX[] = "0123456789abcdef";
// Room enough for a line without long client texts: one allocation.
constexpr size_t LINE_RESERVE = 256;
constexpr char MONTHS[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Length of the well-formed UTF-8 sequence at `p` (at most `left` bytes), or
// 0 when the bytes there are not one to copy as they are.
size_t utf8_length(const unsigned char* p, size_t left) {
    const size_t n = utf8_sequence_length(p, left);
    // U+0080 to U+009F are the C1 controls; some terminals obey them.
    if (n == 2 && p[0] == 0xc2 && p[1] <= 0x9f) return 0;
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

void append_escaped(std::string& out, const char* text, size_t len) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < len;) {
        const piece next = next_piece(p + i, len - i);
        if (next.escaped) {
            const char code[4] = {'\\', 'x', HEX[p[i] >> 4], HEX[p[i] & 0xf]};
            out.append(code, sizeof code);
        } else {
            out.append(text + i, next.take);
        }
        i += next.take;
    }
}

// A header's value in quotes, or "-" when the request had none.
void append_header(std::string& out, const char* value) {
    if (value == nullptr) {
        out += "\"-\"";
        return;
    }
    out += '"';
    append_escaped(out, value, std::strlen(value));
    out += '"';
}

// "[26/Dec/2026:02:40:00 +0000]": made once a second for each thread, as
// the dated log makes its timestamps.
struct local_stamp {
    bool made = false;
    time_t seconds = 0;
    char text[40] = {};
    size_t length = 0;
};
thread_local local_stamp stamp_cache;

const local_stamp& stamp_of(time_t seconds) {
    local_stamp& stamp = stamp_cache;
    if (!stamp.made || stamp.seconds != seconds) {
        tm t{};
        localtime_r(&seconds, &t);
        // Spelled out rather than by strftime: %b follows the locale.
        const long offset = t.tm_gmtoff;
        const long minutes = (offset < 0 ? -offset : offset) / 60;
        const int n = std::snprintf(stamp.text, sizeof stamp.text,
                                    "[%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld]", t.tm_mday,
                                    MONTHS[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min,
                                    t.tm_sec, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
        stamp.length = n > 0 ? std::min(static_cast<size_t>(n), sizeof stamp.text - 1) : 0;
        stamp.seconds = seconds;
        stamp.made = true;
    }
    return stamp;
}

}  // namespace

size_t escape_log_text(const char* text, size_t len, char* out, size_t room) {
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

void format_peer_address(const sockaddr* peer, char (&out)[INET6_ADDRSTRLEN]) {
    const char* done = nullptr;
    if (peer->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(peer);
        done = inet_ntop(AF_INET, &in->sin_addr, out, sizeof out);
    } else if (peer->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(peer);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            // The last four bytes are the IPv4 address, as a client on an
            // IPv4-only socket would be shown.
            done = inet_ntop(AF_INET, in6->sin6_addr.s6_addr + 12, out, sizeof out);
        } else {
            done = inet_ntop(AF_INET6, &in6->sin6_addr, out, sizeof out);
        }
    }
    if (done == nullptr) std::snprintf(out, sizeof out, "-");
}

void format_access_line(const access_entry& entry, time_t now, std::string& out) {
    out.clear();
    out.reserve(LINE_RESERVE + entry.request_len);
    char address[INET6_ADDRSTRLEN];
    format_peer_address(entry.peer, address);
    out += address;
    out += " - - ";
    const local_stamp& stamp = stamp_of(now);
    out.append(stamp.text, stamp.length);
    out += " \"";
    append_escaped(out, entry.request, std::min(entry.request_len, ACCESS_REQUEST_LIMIT));
    char numbers[64];
    const int64_t bytes = entry.body_bytes > 0 ? entry.body_bytes : 0;
    int n = std::snprintf(numbers, sizeof numbers, "\" %d %" PRId64 " ", entry.status, bytes);
    out.append(numbers, static_cast<size_t>(n));
    append_header(out, entry.referer);
    out += ' ';
    append_header(out, entry.user_agent);
    const int64_t millis = entry.micros > 0 ? entry.micros / 1000 : 0;
    n = std::snprintf(numbers, sizeof numbers, " %" PRId64 ".%03" PRId64 "\n", millis / 1000,
                      millis % 1000);
    out.append(numbers, static_cast<size_t>(n));
}

void log_access(const access_entry& entry) {
    // The work is done only when the line is written at all.
    Log* log = Log::Instance();
    if (!log->AccessOpen()) return;
    timeval now{};
    gettimeofday(&now, nullptr);
    std::string line;
    format_access_line(entry, now.tv_sec, line);
    log->WriteAccess(std::move(line));
}
