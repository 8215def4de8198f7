// Parsing a request in place: scanning for line ends is kept apart from the
// meaning of each line, and each stage has its own function. Runs on the
// worker that processes the connection; allocates nothing.
#include "http/request_parser.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "trace/trace.h"

namespace {

// The cut line is zero-terminated inside the buffer, except a body that
// fills the buffer to its last byte: that one is printed from a bounded copy.
void trace_http_line(const char* text, const char* buffer_end) {
    if constexpr (TRACE_ENABLED) {
        const size_t room = static_cast<size_t>(buffer_end - text);
        if (std::memchr(text, '\0', room) != nullptr) {
            TRACE_FMT(FMT_HTTP_LINE, text);
        } else {
            char copy[REQUEST_BUF_SIZE + 1];
            std::memcpy(copy, text, room);
            copy[room] = '\0';
            TRACE_FMT(FMT_HTTP_LINE, copy);
        }
    }
}

}  // namespace

void request_parser::reset() {
    m_stage = STAGE_REQUEST_LINE;
    m_keep_alive = false;
    m_verb = VERB_GET;
    m_target = nullptr;
    m_proto = nullptr;
    m_host_field = nullptr;
    m_body_len = 0;
    m_line_begin = 0;
    m_scan_pos = 0;
}

SCAN_RESULT request_parser::parse_line(char* buf, int32_t in_len) {
    for (; m_scan_pos < in_len; ++m_scan_pos) {
        const char c = buf[m_scan_pos];
        if (c == '\r') {
            // The LF may still be on its way: look at this CR again next time.
            if (m_scan_pos + 1 == in_len) return SCAN_PARTIAL;
            if (buf[m_scan_pos + 1] == '\n') {
                buf[m_scan_pos++] = '\0';
                buf[m_scan_pos++] = '\0';
                return SCAN_COMPLETE;
            }
            return SCAN_MALFORMED;
        }
        if (c == '\n') {
            if (m_scan_pos > 1 && buf[m_scan_pos - 1] == '\r') {
                buf[m_scan_pos - 1] = '\0';
                buf[m_scan_pos++] = '\0';
                return SCAN_COMPLETE;
            }
            return SCAN_MALFORMED;
        }
    }
    return SCAN_PARTIAL;
}

HTTP_CODE request_parser::parse_request_line(char* text) {
    m_target = std::strpbrk(text, " \t");
    if (m_target == nullptr) return REQUEST_MALFORMED;
    *m_target++ = '\0';
    if (strcasecmp(text, "GET") != 0) return REQUEST_MALFORMED;
    m_verb = VERB_GET;

    m_proto = std::strpbrk(m_target, " \t");
    if (m_proto == nullptr) return REQUEST_MALFORMED;
    *m_proto++ = '\0';
    if (strcasecmp(m_proto, "HTTP/1.1") != 0) return REQUEST_MALFORMED;

    if (strncasecmp(m_target, "http://", 7) == 0) {
        m_target += 7;
        m_target = std::strchr(m_target, '/');
    }
    if (m_target == nullptr || m_target[0] != '/') return REQUEST_MALFORMED;
    m_stage = STAGE_HEADERS;
    return REQUEST_INCOMPLETE;
}

HTTP_CODE request_parser::parse_headers(char* text) {
    if (text[0] == '\0') {
        if (m_body_len == 0) return REQUEST_COMPLETE;
        // Checked again where the body starts: one that cannot fit behind
        // this point would only wait until the buffer fills.
        if (m_body_len > REQUEST_BUF_SIZE - m_scan_pos) return REQUEST_MALFORMED;
        m_stage = STAGE_BODY;
        return REQUEST_INCOMPLETE;
    }
    if (strncasecmp(text, "Connection:", 11) == 0) {
        text += 11;
        text += std::strspn(text, " \t");
        if (strcasecmp(text, "keep-alive") == 0) m_keep_alive = true;
    } else if (strncasecmp(text, "Content-Length:", 15) == 0) {
        text += 15;
        text += std::strspn(text, " \t");
        // strtol, unlike atol, is defined for values out of range (it clamps).
        const long length = std::strtol(text, nullptr, 10);
        // A body starts at least one empty line after this one. Refusing a
        // negative length here keeps the body's end marker inside the body.
        if (length < 0 || length > REQUEST_BUF_SIZE - m_scan_pos - 2) return REQUEST_MALFORMED;
        m_body_len = static_cast<int32_t>(length);
    } else if (strncasecmp(text, "Host:", 5) == 0) {
        text += 5;
        text += std::strspn(text, " \t");
        m_host_field = text;
    } else {
        TRACE_FMT(FMT_UNKNOWN_HEADER, text);
    }
    return REQUEST_INCOMPLETE;
}

HTTP_CODE request_parser::parse_content(char* text, const char* buf, int32_t in_len) {
    // 64 bits: the sum cannot overflow near the largest 32-bit length.
    if (static_cast<int64_t>(in_len) >= static_cast<int64_t>(m_body_len) + m_scan_pos) {
        // A body that ends at the buffer's last byte has nothing behind it to cut.
        const int64_t end = (text - buf) + static_cast<int64_t>(m_body_len);
        if (m_body_len >= 0 && end < REQUEST_BUF_SIZE) text[m_body_len] = '\0';
        return REQUEST_COMPLETE;
    }
    return REQUEST_INCOMPLETE;
}

HTTP_CODE request_parser::parse(char* buf, int32_t in_len) {
    SCAN_RESULT scan = SCAN_COMPLETE;
    for (;;) {
        // The first pass in the body stage re-examines the body without scanning.
        if (m_stage != STAGE_BODY || scan != SCAN_COMPLETE) {
            scan = parse_line(buf, in_len);
            if (scan != SCAN_COMPLETE) break;
        }
        char* text = buf + m_line_begin;
        m_line_begin = m_scan_pos;
        trace_http_line(text, buf + REQUEST_BUF_SIZE);
        switch (m_stage) {
            case STAGE_REQUEST_LINE:
                if (parse_request_line(text) == REQUEST_MALFORMED) return REQUEST_MALFORMED;
                break;
            case STAGE_HEADERS: {
                const HTTP_CODE ret = parse_headers(text);
                if (ret != REQUEST_INCOMPLETE) return ret;
                break;
            }
            case STAGE_BODY:
                if (parse_content(text, buf, in_len) == REQUEST_COMPLETE) return REQUEST_COMPLETE;
                scan = SCAN_PARTIAL;
                break;
            default:
                return SERVER_FAULT;
        }
    }
    return REQUEST_INCOMPLETE;
}
