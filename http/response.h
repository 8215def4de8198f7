// Building a response: the status texts and error pages, the status line and
// headers formatted into a fixed buffer, and the gather vector that sends
// header and file together and resumes after a partial write.
//
// The head is built on the worker that processes the connection; the vector
// moves on the loop thread as writev takes bytes. Nothing is allocated and
// the file's bytes are never copied.
#ifndef HTTP_RESPONSE_H
#define HTTP_RESPONSE_H

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "http/content_type.h"
#include "http/encoding.h"
#include "http/request_parser.h"

extern const char* ok_200_title;
extern const char* error_400_title;
extern const char* error_400_form;
extern const char* error_403_title;
extern const char* error_403_form;
extern const char* error_404_title;
extern const char* error_404_form;
extern const char* error_500_title;
extern const char* error_500_form;

inline constexpr int RESPONSE_HEAD_SIZE = 1024;

// The status line and headers (and an error page's body) as text. A plain
// record without default values, like the connection that holds it; clear()
// gives it its value.
class response_head {
  public:
    void clear();

    // Appends formatted text; a text that does not fit whole is not counted,
    // and one byte of the buffer always stays free.
    bool add_response(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void add_status_line(int status, const char* title);
    void add_headers(int64_t content_len, bool keep_alive);
    void add_content_length(int64_t content_len);
    void add_content_type();
    void add_linger(bool keep_alive);
    void add_blank_line();
    bool add_content(const char* content);

    // The whole head for `ret`, with a file of `file_size` bytes behind it
    // for RESOURCE_MAPPED; false for a code that has no response, or an
    // error page that did not fit.
    bool build(HTTP_CODE ret, bool keep_alive, int64_t file_size);

    char m_outbuf[RESPONSE_HEAD_SIZE];
    int32_t m_out_len;
    // What the answer is, for its access line: the status, and the bytes of
    // the body it sends (none for HEAD and 304).
    int32_t m_status;
    int64_t m_body_bytes;
};

// What writev still has to send of a built response: element 0 covers the
// unsent part of the head, element 1 the unsent part of the file.
class response_vector {
  public:
    void clear();
    // The head alone: an error page.
    void start(response_head& head);
    // The head and `file_size` bytes of the file at `map`.
    void start(response_head& head, char* map, int64_t file_size);
    // `n` more bytes were taken by the socket.
    void advance(size_t n, response_head& head);

    iovec m_vec[2];
    // Where the body starts: the mapping, or the first byte of a range of it.
    char* m_body;
    int32_t m_vec_count;
    // 64 bits, so that files of 2 GiB and more are sent whole.
    int64_t m_pending;
    int64_t m_sent;
};

// What the site build's answer needs of the request. Header values are
// null when the header is absent.
struct site_request {
    bool head;
    bool keep_alive;
    const char* if_none_match;
    const char* if_modified_since;
    const char* range;
    const char* if_range;
};

// What the request came to before the file's own conditions are weighed:
// 200 for a file to serve, 301 for a folder named without its slash, or the
// status of a refusal. For 200, `path` names the file (its type comes from
// the name), `st` is its status and `map` its bytes (null when empty); for
// 301, the Location is `raw_path` with a slash and `query` behind it.
//
// For 200 besides: `utf8` says the file's bytes are valid UTF-8 (a text
// type then names its charset), and a coding other than identity offers a
// compressed form of the file, `coded_size` bytes at `coded`, tagged from
// `coded_st` (the file's own status for a form made from it, the sibling's
// for a precompressed one). The form is sent unless the request has a
// Range.
struct site_answer {
    int status;
    const char* path;
    const struct stat* st;
    char* map;
    const char* raw_path;
    size_t raw_path_length;
    const char* query;
    size_t query_length;
    bool utf8 = false;
    // For 200: the file's type by its name, looked up once for the answer.
    media_type type{};
    content_coding coding = content_coding::identity;
    const char* coded = nullptr;
    int64_t coded_size = 0;
    const struct stat* coded_st = nullptr;
};

// The site build's status for what the default build's code says, with the
// site's own answer of the resolution (301, 414, or 0) taking precedence.
int site_status_of(HTTP_CODE ret, int resolved_status);

// The site build's response: validators, conditional requests and ranges
// for a file, a page with its headers for everything else, no body for
// HEAD. False when the head does not fit (it always does with these texts).
bool build_site_response(const site_answer& answer, const site_request& request,
                         response_head& head, response_vector& out);

#endif  // HTTP_RESPONSE_H
