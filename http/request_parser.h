// Parsing a request in place over the bytes received so far: cutting lines,
// the request line, the headers and the body, resumable at every byte.
//
// Knows no descriptor and no epoll: the caller owns the buffer, appends to it
// and calls parse() again; everything that must survive between two calls
// lives in the parser. One worker at a time runs it for a connection.
#ifndef HTTP_REQUEST_PARSER_H
#define HTTP_REQUEST_PARSER_H

#include <cstddef>
#include <cstdint>

#include "check/build_profile.h"

class http_profile;

// The sizes that differ by profile, in one place. The site profile takes a
// request head of up to 8 KiB (long cookies), keeps room behind it for the
// next pipelined request, and reads and drops a body of up to 1 MiB.
inline constexpr int32_t DESIGN_REQUEST_BUF_SIZE = 2048;
inline constexpr int32_t SITE_REQUEST_BUF_SIZE = 16384;
// The receive buffer of the record, sized for the profile the build starts with.
inline constexpr int REQUEST_BUF_SIZE =
    SITE_PROFILE ? SITE_REQUEST_BUF_SIZE : DESIGN_REQUEST_BUF_SIZE;
inline constexpr int32_t REQUEST_HEAD_LIMIT = 8192;
inline constexpr int32_t REQUEST_BODY_LIMIT = 1 << 20;
// The bytes of a request line the site profile keeps for its access line,
// which only the record of the build that starts with it writes: a design
// build's parser keeps none, and stays as small as the design's.
inline constexpr int32_t REQUEST_LINE_KEPT = SITE_PROFILE ? 2048 : 1;

enum PARSE_STAGE : int32_t { STAGE_REQUEST_LINE = 0, STAGE_HEADERS = 1, STAGE_BODY = 2 };
// The site profile also takes HEAD, and reads any other method to the end to
// refuse it; the design profile takes GET alone.
enum HTTP_VERB : int32_t { VERB_GET = 0, VERB_HEAD = 1, VERB_OTHER = 2 };
enum HTTP_CODE : int32_t {
    REQUEST_INCOMPLETE = 0,
    REQUEST_COMPLETE = 1,
    REQUEST_MALFORMED = 2,
    RESOURCE_MISSING = 3,
    RESOURCE_DENIED = 4,
    RESOURCE_MAPPED = 5,
    SERVER_FAULT = 6,
    // The site profile's refusals of a request's form; each but the first
    // ends the connection after its answer.
    METHOD_NOT_ALLOWED = 7,  // 405, with Allow: GET, HEAD
    PAYLOAD_TOO_LARGE = 8,   // 413: a body beyond REQUEST_BODY_LIMIT
    URI_TOO_LONG = 9,        // 414: a request line beyond REQUEST_HEAD_LIMIT
    HEADERS_TOO_LARGE = 10,  // 431: a head beyond REQUEST_HEAD_LIMIT
    NOT_IMPLEMENTED = 11     // 501: Transfer-Encoding
};
enum SCAN_RESULT : int32_t { SCAN_COMPLETE = 0, SCAN_MALFORMED = 1, SCAN_PARTIAL = 2 };

// A plain record, as every part of the connection is: the positions and the
// stage, and what the request line and the headers told. The pointers lead
// into the caller's buffer and are valid until it is cleared. Nothing here
// has a default value, so that a record in zero-filled memory costs nothing
// to construct; reset() gives every field its value.
class request_parser {
  public:
    void reset();

    // Drives the profile's parsers over the lines of buf[0, in_len) that
    // have not been handled yet. REQUEST_INCOMPLETE asks for more bytes (or,
    // in the design profile, after a malformed line end, waits for good);
    // REQUEST_COMPLETE means the whole request is in; every other code is
    // final. `buf` is the same buffer of the profile's buffer_size() bytes
    // at every call, zero past in_len. The site profile drops a body as it
    // comes: the bytes of it that were passed over are taken off `in_len`,
    // so the buffer never fills with it. One profile for a request.
    HTTP_CODE parse(const http_profile& profile, char* buf, int32_t& in_len);

    // The two profiles' drivers, which parse() reaches through the profile.
    HTTP_CODE parse_design(char* buf, int32_t& in_len);
    HTTP_CODE parse_site(char* buf, int32_t& in_len);

    // The steps of parse(), each over the line or the bytes given.
    SCAN_RESULT parse_line(char* buf, int32_t in_len);
    HTTP_CODE parse_request_line(char* text);
    HTTP_CODE parse_headers(char* text);
    HTTP_CODE parse_content(char* text, const char* buf, int32_t in_len);

    // The site profile: the request line as received, at most
    // REQUEST_LINE_KEPT bytes of it. A line that was cut out whole is the
    // copy taken before it was split; one that never ended (too long, a
    // broken line end, or not all in yet) is what `buf` holds of it, up to
    // its first CR or LF.
    void request_line(const char* buf, int32_t in_len, const char** text, size_t* len) const;

    int32_t m_scan_pos;
    int32_t m_line_begin;
    // The length of the head line parse() hands to a step, NULs of the
    // client's included; -1 outside parse(), where a step's text ends at its
    // first zero.
    int32_t m_line_len;
    PARSE_STAGE m_stage;
    HTTP_VERB m_verb;
    char* m_target;
    char* m_proto;
    char* m_host_field;
    int32_t m_body_len;
    bool m_keep_alive;

    // What the site profile reads besides; null or zero when absent. The texts
    // are zero-terminated inside the caller's buffer.
    char* m_method;
    char* m_raw_target;  // as sent: absolute form, query and all
    int32_t m_raw_target_len;
    int32_t m_minor_version;  // 0 for HTTP/1.0, 1 for HTTP/1.1
    char* m_if_none_match;
    char* m_if_modified_since;
    char* m_range;
    char* m_if_range;
    char* m_referer;
    char* m_user_agent;
    char* m_accept_encoding;
    // Where the request ends in the buffer once it is complete: the bytes
    // behind it are the next request's.
    int32_t m_request_end;
    // Body bytes still to be dropped.
    int32_t m_body_left;
    bool m_saw_length;
    // The Connection header's tokens, weighed against the version once the
    // head is complete.
    bool m_asked_close;
    bool m_asked_keep_alive;
    // An HTTP/1.1 client that waits for a 100 (Continue) before it sends
    // its body.
    bool m_expects_continue;

  private:
    // The copy of the request line, taken before the line is split; -1
    // until one was taken.
    int32_t m_request_line_len;
    char m_request_line[REQUEST_LINE_KEPT];

    // A refusal of the request's form: the connection ends after the answer.
    HTTP_CODE refuse_(HTTP_CODE code);
    HTTP_CODE site_request_line_(char* text);
    HTTP_CODE site_header_(char* text);
    HTTP_CODE site_head_complete_();
    HTTP_CODE site_body_(char* buf, int32_t& in_len);
};

#endif  // HTTP_REQUEST_PARSER_H
