// The site build's access line: one info line per response, for operators.
// Any thread may call it; the log itself orders the lines.
#ifndef HTTP_ACCESS_LOG_H
#define HTTP_ACCESS_LOG_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// peer, method, target, status, body bytes and the time taken, as
//   127.0.0.1:50000 "GET /index.html" 200 1234 57us
// The method and the target come from the client and are escaped.
void log_access(const sockaddr_in& peer, const char* method, const char* target, size_t target_len,
                int status, int64_t body_bytes, int64_t micros);

// `len` bytes of `text` into `out` (`room` bytes, zero-terminated), with
// every byte that could forge a line or steer a terminal written as \xHH:
// control bytes, C1 controls, bytes that are not well-formed UTF-8, and the
// quote and the backslash that would make an escape ambiguous. A text that
// does not fit is cut at a character and ends in "...". Returns the length.
size_t escape_log_text(const char* text, size_t len, char* out, size_t room);

#endif  // HTTP_ACCESS_LOG_H
