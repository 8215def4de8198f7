// The site build's access log: one line per response in nginx's combined
// format with the request time behind it, for the administrator and for the
// tools that read that format. Any thread may call it; the log itself
// orders the lines.
#ifndef HTTP_ACCESS_LOG_H
#define HTTP_ACCESS_LOG_H

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// The one file every loop appends to, whatever folder its dated series has.
inline constexpr char ACCESS_LOG_PATH[] = "./log/access.log";
// The bytes of a request line that the line keeps, before escaping.
inline constexpr size_t ACCESS_REQUEST_LIMIT = 2048;

// One response as its line tells it. The texts are the client's bytes as
// received; a header that was absent is null.
struct access_entry {
    const sockaddr* peer;
    const char* request;
    size_t request_len;
    int status;
    int64_t body_bytes;
    const char* referer;
    const char* user_agent;
    int64_t micros;
};

// The line for `entry`, logged at `now`, into `out` (replacing what it held):
//   $remote_addr - - [$time_local] "$request" $status $body_bytes_sent
//   "$http_referer" "$http_user_agent" $request_time
// with the request cut at ACCESS_REQUEST_LIMIT bytes, the client's bytes
// escaped as escape_log_text does, the local time with its offset, and the
// request time in seconds to the millisecond. Ends in a line end.
void format_access_line(const access_entry& entry, time_t now, std::string& out);

// Hands the line for `entry`, logged now, to the log's access file.
void log_access(const access_entry& entry);

// The peer's address without its port: IPv4 dotted, IPv6 as inet_ntop
// writes it, an IPv4 address mapped into IPv6 (a dual-stack socket) as the
// IPv4 address; "-" for any other family.
void format_peer_address(const sockaddr* peer, char (&out)[INET6_ADDRSTRLEN]);

// `len` bytes of `text` into `out` (`room` bytes, zero-terminated), with
// every byte that could forge a line or steer a terminal written as \xHH:
// control bytes, C1 controls, bytes that are not well-formed UTF-8, and the
// quote and the backslash that would make an escape ambiguous. A text that
// does not fit is cut at a character and ends in "...". Returns the length.
size_t escape_log_text(const char* text, size_t len, char* out, size_t room);

#endif  // HTTP_ACCESS_LOG_H
