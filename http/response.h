// Building a response: the status texts and error pages, the status line and
// headers formatted into a fixed buffer, and the gather vector that sends
// header and file together and resumes after a partial write.
//
// The head is built on the worker that processes the connection; the vector
// moves on the loop thread as writev takes bytes. Nothing is allocated and
// the file's bytes are never copied.
#ifndef HTTP_RESPONSE_H
#define HTTP_RESPONSE_H

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>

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
    void advance(size_t n, response_head& head, char* map);

    iovec m_vec[2];
    int32_t m_vec_count;
    // 64 bits, so that files of 2 GiB and more are sent whole.
    int64_t m_pending;
    int64_t m_sent;
};

#endif  // HTTP_RESPONSE_H
