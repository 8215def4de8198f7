// Parsing a request in place: scanning for line ends is kept apart from the
// meaning of each line, and each stage has its own function. Runs on the
// worker that processes the connection; allocates nothing.
#include "http/request_parser.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "http/profile.h"
#include "trace/trace.h"

namespace {

// A line of the head is printed by its length, so a NUL the client put in
// it shows as an escape instead of hiding the rest. A body is printed up to
// its first zero; one that fills the buffer to its last byte has none, and
// is printed from a bounded copy.
void trace_http_line(const char* text, const char* buffer_end, long line_length) {
    if constexpr (TRACE_ENABLED) {
        if (line_length >= 0) {
            TRACE_BYTES(FMT_HTTP_LINE, text, static_cast<size_t>(line_length));
            return;
        }
        const size_t room = static_cast<size_t>(buffer_end - text);
        if (std::memchr(text, '\0', room) != nullptr) {
            TRACE_FMT(FMT_HTTP_LINE, text);
        } else {
            char copy[SITE_REQUEST_BUF_SIZE + 1];
            std::memcpy(copy, text, room);
            copy[room] = '\0';
            TRACE_FMT(FMT_HTTP_LINE, copy);
        }
    }
}

// The origin-form path of a target: behind the host of an absolute form,
// null when there is none.
char* origin_form(char* target) {
    if (strncasecmp(target, "http://", 7) == 0) return std::strchr(target + 7, '/');
    return target;
}

// A byte of a method or a header name (a token).
bool is_token_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool is_token(const char* text) {
    if (*text == '\0') return false;
    for (; *text != '\0'; ++text) {
        if (!is_token_byte(static_cast<unsigned char>(*text))) return false;
    }
    return true;
}

// Control bytes other than the tab, DEL and NUL among them.
bool has_control_byte(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    }
    return false;
}

// Whether the comma-separated list `value` holds `token`, without regard to case.
bool list_has(const char* value, const char* token) {
    const size_t len = std::strlen(token);
    for (const char* p = value; *p != '\0';) {
        p += std::strspn(p, " \t,");
        const size_t item = std::strcspn(p, ",");
        size_t end = item;
        while (end > 0 && (p[end - 1] == ' ' || p[end - 1] == '\t')) --end;
        if (end == len && strncasecmp(p, token, len) == 0) return true;
        p += item;
    }
    return false;
}

// One Content-Length value: digits alone; -1 for anything else, and a value
// past `cap` is reported as cap + 1.
int64_t length_value(const char* text, int64_t cap) {
    if (*text == '\0') return -1;
    int64_t value = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return -1;
        value = std::min<int64_t>(value * 10 + (*text - '0'), cap + 1);
    }
    return value;
}

// However a driver returns, a step called on its own afterwards finds no
// stale line length.
struct forget_line_len {
    int32_t& len;
    ~forget_line_len() { len = -1; }
};

}  // namespace

void request_parser::reset() {
    m_stage = STAGE_REQUEST_LINE;
    m_line_len = -1;
    m_keep_alive = false;
    m_verb = VERB_GET;
    m_target = nullptr;
    m_proto = nullptr;
    m_host_field = nullptr;
    m_body_len = 0;
    m_line_begin = 0;
    m_scan_pos = 0;
    m_method = nullptr;
    m_raw_target = nullptr;
    m_raw_target_len = 0;
    m_minor_version = 1;
    m_if_none_match = nullptr;
    m_if_modified_since = nullptr;
    m_range = nullptr;
    m_if_range = nullptr;
    m_referer = nullptr;
    m_user_agent = nullptr;
    m_request_line_len = -1;
    m_accept_encoding = nullptr;
    m_request_end = 0;
    m_body_left = 0;
    m_saw_length = false;
    m_asked_close = false;
    m_asked_keep_alive = false;
    m_expects_continue = false;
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

    m_target = origin_form(m_target);
    if (m_target == nullptr || m_target[0] != '/') return REQUEST_MALFORMED;
    m_stage = STAGE_HEADERS;
    return REQUEST_INCOMPLETE;
}

HTTP_CODE request_parser::parse_headers(char* text) {
    if (text[0] == '\0') {
        if (m_body_len == 0) return REQUEST_COMPLETE;
        // Checked again where the body starts: one that cannot fit behind
        // this point would only wait until the buffer fills.
        if (m_body_len > DESIGN_REQUEST_BUF_SIZE - m_scan_pos) return REQUEST_MALFORMED;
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
        if (length < 0 || length > DESIGN_REQUEST_BUF_SIZE - m_scan_pos - 2)
            return REQUEST_MALFORMED;
        m_body_len = static_cast<int32_t>(length);
    } else if (strncasecmp(text, "Host:", 5) == 0) {
        text += 5;
        text += std::strspn(text, " \t");
        m_host_field = text;
    } else {
        if (m_line_len >= 0) {
            TRACE_BYTES(FMT_UNKNOWN_HEADER, text, static_cast<size_t>(m_line_len));
        } else {
            TRACE_FMT(FMT_UNKNOWN_HEADER, text);
        }
    }
    return REQUEST_INCOMPLETE;
}

HTTP_CODE request_parser::parse_content(char* text, const char* buf, int32_t in_len) {
    // 64 bits: the sum cannot overflow near the largest 32-bit length.
    if (static_cast<int64_t>(in_len) >= static_cast<int64_t>(m_body_len) + m_scan_pos) {
        // A body that ends at the buffer's last byte has nothing behind it to cut.
        const int64_t end = (text - buf) + static_cast<int64_t>(m_body_len);
        if (m_body_len >= 0 && end < DESIGN_REQUEST_BUF_SIZE) text[m_body_len] = '\0';
        return REQUEST_COMPLETE;
    }
    return REQUEST_INCOMPLETE;
}

void request_parser::request_line(const char* buf, int32_t in_len, const char** text,
                                  size_t* len) const {
    if (m_request_line_len >= 0) {
        *text = m_request_line;
        *len = static_cast<size_t>(m_request_line_len);
        return;
    }
    // Not cut out yet, so still as it came: the parser writes into a line
    // only once it has found its end.
    const int32_t begin = std::min(m_line_begin, in_len);
    const size_t held = static_cast<size_t>(std::min(in_len - begin, REQUEST_LINE_KEPT));
    const char* line = buf + begin;
    size_t end = 0;
    while (end < held && line[end] != '\r' && line[end] != '\n') ++end;
    *text = line;
    *len = end;
}

HTTP_CODE request_parser::refuse_(HTTP_CODE code) {
    // Whatever the client asked: its framing can no longer be trusted.
    m_keep_alive = false;
    return code;
}

// The site profile's request line: any method that is a token (GET and HEAD
// are served, the others read to their end and refused), HTTP/1.0 or 1.1.
HTTP_CODE request_parser::site_request_line_(char* text) {
    // Empty lines before a request (the CR LF some clients put behind a
    // body) are passed over, as many as the head's limit leaves room for.
    if (text[0] == '\0') return REQUEST_INCOMPLETE;
    char* target = std::strpbrk(text, " \t");
    if (target == nullptr) return refuse_(REQUEST_MALFORMED);
    *target++ = '\0';
    if (!is_token(text)) return refuse_(REQUEST_MALFORMED);
    m_method = text;
    // Methods are case-sensitive: "get" is some other method.
    if (std::strcmp(text, "GET") == 0) {
        m_verb = VERB_GET;
    } else if (std::strcmp(text, "HEAD") == 0) {
        m_verb = VERB_HEAD;
    } else {
        m_verb = VERB_OTHER;
    }
    m_proto = std::strpbrk(target, " \t");
    if (m_proto == nullptr) return refuse_(REQUEST_MALFORMED);
    *m_proto++ = '\0';
    if (strcasecmp(m_proto, "HTTP/1.1") == 0) {
        m_minor_version = 1;
    } else if (strcasecmp(m_proto, "HTTP/1.0") == 0) {
        m_minor_version = 0;
    } else {
        return refuse_(REQUEST_MALFORMED);
    }
    m_raw_target = target;
    m_raw_target_len = static_cast<int32_t>(std::strlen(target));
    m_target = origin_form(target);
    if (m_target == nullptr || m_target[0] != '/') return refuse_(REQUEST_MALFORMED);
    m_stage = STAGE_HEADERS;
    return REQUEST_INCOMPLETE;
}

// The site profile's header line. The framing headers are exact, since a
// proxy may send the next client's request behind this one: a length that
// is not plain digits, or a second one that differs, is refused, and so is
// any Transfer-Encoding, which this server does not decode.
HTTP_CODE request_parser::site_header_(char* text) {
    if (text[0] == '\0') return site_head_complete_();
    char* colon = std::strchr(text, ':');
    if (colon == nullptr) return refuse_(REQUEST_MALFORMED);
    *colon = '\0';
    // No space before the colon, no line folded onto the last one.
    if (!is_token(text)) return refuse_(REQUEST_MALFORMED);
    char* value = colon + 1;
    value += std::strspn(value, " \t");
    for (char* end = value + std::strlen(value);
         end > value && (end[-1] == ' ' || end[-1] == '\t');) {
        *--end = '\0';
    }
    if (strcasecmp(text, "Content-Length") == 0) {
        const int64_t length = length_value(value, REQUEST_BODY_LIMIT);
        if (length < 0 || (m_saw_length && length != m_body_len)) {
            return refuse_(REQUEST_MALFORMED);
        }
        if (length > REQUEST_BODY_LIMIT) return refuse_(PAYLOAD_TOO_LARGE);
        m_saw_length = true;
        m_body_len = static_cast<int32_t>(length);
    } else if (strcasecmp(text, "Transfer-Encoding") == 0) {
        return refuse_(NOT_IMPLEMENTED);
    } else if (strcasecmp(text, "Connection") == 0) {
        m_asked_close = m_asked_close || list_has(value, "close");
        m_asked_keep_alive = m_asked_keep_alive || list_has(value, "keep-alive");
    } else if (strcasecmp(text, "Host") == 0) {
        // Two hosts leave it to whoever reads the request which one it is for.
        if (m_host_field != nullptr) return refuse_(REQUEST_MALFORMED);
        m_host_field = value;
    } else if (strcasecmp(text, "Expect") == 0) {
        m_expects_continue = m_expects_continue || list_has(value, "100-continue");
    } else if (strcasecmp(text, "If-None-Match") == 0) {
        m_if_none_match = value;
    } else if (strcasecmp(text, "If-Modified-Since") == 0) {
        m_if_modified_since = value;
    } else if (strcasecmp(text, "Range") == 0) {
        m_range = value;
    } else if (strcasecmp(text, "If-Range") == 0) {
        m_if_range = value;
    } else if (strcasecmp(text, "Referer") == 0) {
        m_referer = value;
    } else if (strcasecmp(text, "User-Agent") == 0) {
        m_user_agent = value;
    } else if (strcasecmp(text, "Accept-Encoding") == 0) {
        m_accept_encoding = value;
    }
    return REQUEST_INCOMPLETE;
}

// HTTP/1.1 persists unless the client says close; HTTP/1.0 only when it
// asks for keep-alive. An HTTP/1.1 request names its host, as a proxy in
// front would have it.
HTTP_CODE request_parser::site_head_complete_() {
    if (m_minor_version == 1 && m_host_field == nullptr) return refuse_(REQUEST_MALFORMED);
    m_keep_alive = !m_asked_close && (m_minor_version == 1 || m_asked_keep_alive);
    if (m_body_len == 0) {
        m_request_end = m_scan_pos;
        return REQUEST_COMPLETE;
    }
    // No answer here ever depends on a body: one the client holds back until
    // it is asked for is never asked for, and the answer goes out at once.
    // Whether the client then sends the body anyway or sends nothing, no
    // framing tells the next request from it, so the connection ends (and
    // what does arrive is read away).
    if (m_expects_continue && m_minor_version == 1) {
        m_keep_alive = false;
        m_request_end = m_scan_pos;
        return REQUEST_COMPLETE;
    }
    m_stage = STAGE_BODY;
    m_body_left = m_body_len;
    return REQUEST_INCOMPLETE;
}

// The site profile's body: passed over as it comes and dropped. What is
// passed over leaves the buffer at once; what lies behind the body's end
// stays for the next request.
HTTP_CODE request_parser::site_body_(char* buf, int32_t& in_len) {
    const int32_t take = std::min(in_len - m_scan_pos, m_body_left);
    m_body_left -= take;
    if (m_body_left == 0) {
        m_scan_pos += take;
        m_line_begin = m_scan_pos;
        m_request_end = m_scan_pos;
        return REQUEST_COMPLETE;
    }
    std::memset(buf + m_scan_pos, 0, static_cast<size_t>(in_len - m_scan_pos));
    in_len = m_scan_pos;
    return REQUEST_INCOMPLETE;
}

HTTP_CODE request_parser::parse(const http_profile& profile, char* buf, int32_t& in_len) {
    return profile.parse(*this, buf, in_len);
}

HTTP_CODE request_parser::parse_design(char* buf, int32_t& in_len) {
    // However parse() returns, a step called on its own afterwards finds no
    // stale length.
    forget_line_len forget{m_line_len};
    SCAN_RESULT scan = SCAN_COMPLETE;
    for (;;) {
        // The first pass in the body stage re-examines the body without scanning.
        if (m_stage != STAGE_BODY || scan != SCAN_COMPLETE) {
            scan = parse_line(buf, in_len);
            if (scan != SCAN_COMPLETE) break;
        }
        char* text = buf + m_line_begin;
        // A head line ends at the CR LF that parse_line zeroed.
        m_line_len = m_stage == STAGE_BODY ? -1 : m_scan_pos - 2 - m_line_begin;
        m_line_begin = m_scan_pos;
        trace_http_line(text, buf + DESIGN_REQUEST_BUF_SIZE, m_line_len);
        switch (m_stage) {
            case STAGE_REQUEST_LINE: {
                const HTTP_CODE ret = parse_request_line(text);
                if (ret != REQUEST_INCOMPLETE) return ret;
                break;
            }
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

HTTP_CODE request_parser::parse_site(char* buf, int32_t& in_len) {
    forget_line_len forget{m_line_len};
    for (;;) {
        if (m_stage == STAGE_BODY) return site_body_(buf, in_len);
        // Never a look for a line end past the head's limit.
        const SCAN_RESULT scan = parse_line(buf, std::min(in_len, REQUEST_HEAD_LIMIT));
        if (scan == SCAN_MALFORMED) return refuse_(REQUEST_MALFORMED);
        if (scan == SCAN_PARTIAL && in_len >= REQUEST_HEAD_LIMIT) {
            return refuse_(m_stage == STAGE_REQUEST_LINE ? URI_TOO_LONG : HEADERS_TOO_LARGE);
        }
        if (scan != SCAN_COMPLETE) break;
        char* text = buf + m_line_begin;
        // A NUL would hide the rest of a line from this parser but not
        // from a proxy in front of it, and no header holds a control
        // byte. (The target's own bytes are judged where it is decoded.)
        const size_t length = static_cast<size_t>(m_scan_pos - 2 - m_line_begin);
        if (m_stage == STAGE_REQUEST_LINE) {
            // Before anything is refused or split: the access line shows
            // the line as it came.
            m_request_line_len =
                static_cast<int32_t>(std::min(length, static_cast<size_t>(REQUEST_LINE_KEPT)));
            std::memcpy(m_request_line, text, static_cast<size_t>(m_request_line_len));
        }
        const bool refused =
            m_stage == STAGE_HEADERS ? has_control_byte(text, length) : std::strlen(text) != length;
        if (refused) return refuse_(REQUEST_MALFORMED);
        m_line_len = static_cast<int32_t>(length);
        m_line_begin = m_scan_pos;
        trace_http_line(text, buf + SITE_REQUEST_BUF_SIZE, m_line_len);
        const HTTP_CODE ret =
            m_stage == STAGE_REQUEST_LINE ? site_request_line_(text) : site_header_(text);
        if (ret != REQUEST_INCOMPLETE) return ret;
    }
    return REQUEST_INCOMPLETE;
}
