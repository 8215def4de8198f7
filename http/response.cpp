// Building a response into the connection's fixed buffers: the head on the
// worker, the gather vector's progress on the loop thread.
#include "http/response.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

const char* ok_200_title = "OK";
const char* error_400_title = "Bad Request";
const char* error_400_form =
    "Your request has bad syntax or is inherently impossible to satisfy.\n";
const char* error_403_title = "Forbidden";
const char* error_403_form = "You do not have permission to get file from this server.\n";
const char* error_404_title = "Not Found";
const char* error_404_form = "The requested file was not found on this server.\n";
const char* error_500_title = "Internal Error";
const char* error_500_form = "There was an unusual problem serving the requested file.\n";

void response_head::clear() {
    m_out_len = 0;
    std::memset(m_outbuf, 0, sizeof m_outbuf);
}

bool response_head::add_response(const char* format, ...) {
    if (m_out_len >= RESPONSE_HEAD_SIZE) return false;
    // One byte always stays free, and a text that does not fit is not counted.
    const int room = RESPONSE_HEAD_SIZE - 1 - m_out_len;
    va_list args;
    va_start(args, format);
    const int len = vsnprintf(m_outbuf + m_out_len, static_cast<size_t>(room), format, args);
    va_end(args);
    if (len < 0 || len >= room) return false;
    m_out_len += len;
    return true;
}

void response_head::add_status_line(int status, const char* title) {
    add_response("%s %d %s\r\n", "HTTP/1.1", status, title);
}

void response_head::add_headers(int64_t content_len, bool keep_alive) {
    add_content_length(content_len);
    add_content_type();
    add_linger(keep_alive);
    add_blank_line();
}

void response_head::add_content_length(int64_t content_len) {
    add_response("Content-Length: %" PRId64 "\r\n", content_len);
}

void response_head::add_content_type() { add_response("Content-Type:%s\r\n", "text/html"); }

void response_head::add_linger(bool keep_alive) {
    add_response("Connection: %s\r\n", keep_alive ? "keep-alive" : "close");
}

void response_head::add_blank_line() { add_response("%s", "\r\n"); }

bool response_head::add_content(const char* content) { return add_response("%s", content); }

bool response_head::build(HTTP_CODE ret, bool keep_alive, int64_t file_size) {
    struct error_page {
        int status;
        const char* title;
        const char* form;
    };
    error_page page{};
    switch (ret) {
        case REQUEST_MALFORMED:
            page = {400, error_400_title, error_400_form};
            break;
        case RESOURCE_MISSING:
            page = {404, error_404_title, error_404_form};
            break;
        case RESOURCE_DENIED:
            page = {403, error_403_title, error_403_form};
            break;
        case SERVER_FAULT:
            page = {500, error_500_title, error_500_form};
            break;
        case RESOURCE_MAPPED:
            add_status_line(200, ok_200_title);
            add_headers(file_size, keep_alive);
            return true;
        default:
            return false;
    }
    add_status_line(page.status, page.title);
    add_headers(static_cast<int64_t>(std::strlen(page.form)), keep_alive);
    return add_content(page.form);
}

void response_vector::clear() {
    std::memset(m_vec, 0, sizeof m_vec);
    m_vec_count = 0;
    m_pending = 0;
    m_sent = 0;
}

void response_vector::start(response_head& head) {
    m_vec[0].iov_base = head.m_outbuf;
    m_vec[0].iov_len = static_cast<size_t>(head.m_out_len);
    m_vec_count = 1;
    m_pending = head.m_out_len;
}

void response_vector::start(response_head& head, char* map, int64_t file_size) {
    start(head);
    // The file goes from the mapping straight into writev, never copied.
    m_vec[1].iov_base = map;
    m_vec[1].iov_len = static_cast<size_t>(file_size);
    m_vec_count = 2;
    m_pending += file_size;
}

void response_vector::advance(size_t n, response_head& head, char* map) {
    m_sent += static_cast<int64_t>(n);
    m_pending -= static_cast<int64_t>(n);
    if (m_sent >= head.m_out_len) {
        m_vec[0].iov_len = 0;
        if (map != nullptr) m_vec[1].iov_base = map + (m_sent - head.m_out_len);
        m_vec[1].iov_len = static_cast<size_t>(m_pending);
    } else {
        m_vec[0].iov_base = head.m_outbuf + m_sent;
        m_vec[0].iov_len = static_cast<size_t>(head.m_out_len - m_sent);
    }
}
