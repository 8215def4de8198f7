// Parsing a request in place over the bytes received so far: cutting lines,
// the request line, the headers and the body, resumable at every byte.
//
// Knows no descriptor and no epoll: the caller owns the buffer, appends to it
// and calls parse() again; everything that must survive between two calls
// lives in the parser. One worker at a time runs it for a connection.
#ifndef HTTP_REQUEST_PARSER_H
#define HTTP_REQUEST_PARSER_H

#include <cstdint>

// The size of the buffer a request is received into.
inline constexpr int REQUEST_BUF_SIZE = 2048;

enum PARSE_STAGE : int32_t { STAGE_REQUEST_LINE = 0, STAGE_HEADERS = 1, STAGE_BODY = 2 };
enum HTTP_VERB : int32_t { VERB_GET = 0 };
enum HTTP_CODE : int32_t {
    REQUEST_INCOMPLETE = 0,
    REQUEST_COMPLETE = 1,
    REQUEST_MALFORMED = 2,
    RESOURCE_MISSING = 3,
    RESOURCE_DENIED = 4,
    RESOURCE_MAPPED = 5,
    SERVER_FAULT = 6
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

    // Drives the parsers over the lines of buf[0, in_len) that have not been
    // handled yet. REQUEST_INCOMPLETE asks for more bytes (or, after a
    // malformed line end, waits for good); REQUEST_COMPLETE means the whole
    // request is in; REQUEST_MALFORMED and SERVER_FAULT are final. `buf` is
    // the same buffer of REQUEST_BUF_SIZE bytes at every call, zero past
    // in_len.
    HTTP_CODE parse(char* buf, int32_t in_len);

    // The steps of parse(), each over the line or the bytes given.
    SCAN_RESULT parse_line(char* buf, int32_t in_len);
    HTTP_CODE parse_request_line(char* text);
    HTTP_CODE parse_headers(char* text);
    HTTP_CODE parse_content(char* text, const char* buf, int32_t in_len);

    int32_t m_scan_pos;
    int32_t m_line_begin;
    PARSE_STAGE m_stage;
    HTTP_VERB m_verb;
    char* m_target;
    char* m_proto;
    char* m_host_field;
    int32_t m_body_len;
    bool m_keep_alive;
};

#endif  // HTTP_REQUEST_PARSER_H
