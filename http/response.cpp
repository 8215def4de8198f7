// Building a response into the connection's fixed buffers: the head on the
// worker, the gather vector's progress on the loop thread.
#include "http/response.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "http/byte_range.h"
#include "http/content_type.h"
#include "http/encoding.h"
#include "http/validators.h"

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
    m_status = 0;
    m_body_bytes = 0;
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
            m_status = 200;
            m_body_bytes = file_size;
            return true;
        default:
            return false;
    }
    add_status_line(page.status, page.title);
    add_headers(static_cast<int64_t>(std::strlen(page.form)), keep_alive);
    m_status = page.status;
    m_body_bytes = static_cast<int64_t>(std::strlen(page.form));
    return add_content(page.form);
}

void response_vector::clear() {
    std::memset(m_vec, 0, sizeof m_vec);
    m_body = nullptr;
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
    m_body = map;
    m_vec[1].iov_base = map;
    m_vec[1].iov_len = static_cast<size_t>(file_size);
    m_vec_count = 2;
    m_pending += file_size;
}

void response_vector::advance(size_t n, response_head& head) {
    m_sent += static_cast<int64_t>(n);
    m_pending -= static_cast<int64_t>(n);
    if (m_sent >= head.m_out_len) {
        m_vec[0].iov_len = 0;
        if (m_body != nullptr) m_vec[1].iov_base = m_body + (m_sent - head.m_out_len);
        m_vec[1].iov_len = static_cast<size_t>(m_pending);
    } else {
        m_vec[0].iov_base = head.m_outbuf + m_sent;
        m_vec[0].iov_len = static_cast<size_t>(head.m_out_len - m_sent);
    }
}

namespace {

struct site_page {
    int status;
    const char* title;
    const char* body;  // null: the answer has none
};

// The site build's statuses. The default build's four pages keep their
// texts; the site's own answers add theirs.
const site_page* site_page_of(int status) {
    static const site_page pages[] = {
        {200, "OK", nullptr},
        {206, "Partial Content", nullptr},
        {301, "Moved Permanently", "The folder's address ends in a slash; see Location.\n"},
        {304, "Not Modified", nullptr},
        {400, "Bad Request", nullptr},
        {403, "Forbidden", nullptr},
        {404, "Not Found", nullptr},
        {405, "Method Not Allowed", "This server answers GET and HEAD only.\n"},
        {413, "Content Too Large", "The request's body is larger than this server reads.\n"},
        {414, "URI Too Long", "The request's target is longer than this server reads.\n"},
        {416, "Range Not Satisfiable", "The requested range lies outside the file.\n"},
        {431, "Request Header Fields Too Large",
         "The request's header fields are larger than this server reads.\n"},
        {500, "Internal Error", nullptr},
        {501, "Not Implemented", "This server does not implement the request's transfer coding.\n"},
    };
    for (const site_page& page : pages) {
        if (page.status == status) return &page;
    }
    return nullptr;
}

const char* site_body_of(const site_page& page) {
    switch (page.status) {
        case 400:
            return error_400_form;
        case 403:
            return error_403_form;
        case 404:
            return error_404_form;
        case 500:
            return error_500_form;
        default:
            return page.body;
    }
}

// A Location longer than this makes the head too long; such a folder's
// target is answered 414 instead.
constexpr size_t LOCATION_LIMIT = 512;

// The site build's heads keep the default build's order (length, type,
// connection) and put their own lines between; the connection line and the
// blank line end every one.
bool add_site_start(response_head& head, int status, const char* title, int64_t length,
                    const char* type) {
    head.add_status_line(status, title);
    return head.add_response("Content-Length: %" PRId64 "\r\nContent-Type: %s\r\n", length, type) &&
           head.add_response("Date: %s\r\n", current_http_date());
}

bool add_site_end(response_head& head, bool keep_alive) {
    return head.add_response("X-Content-Type-Options: nosniff\r\nConnection: %s\r\n\r\n",
                             keep_alive ? "keep-alive" : "close");
}

bool add_site_page(const site_page& page, const site_answer& answer, const site_request& request,
                   response_head& head, response_vector& out) {
    const char* body = site_body_of(page);
    const int64_t length = body == nullptr ? 0 : static_cast<int64_t>(std::strlen(body));
    bool ok = add_site_start(head, page.status, page.title, length, "text/plain; charset=utf-8");
    if (page.status == 301) {
        // One leading slash only: "//host/" (or "/\\host/", which browsers
        // read the same) would send the visitor to another host.
        size_t skip = 0;
        while (skip < answer.raw_path_length &&
               (answer.raw_path[skip] == '/' || answer.raw_path[skip] == '\\')) {
            ++skip;
        }
        ok = ok && head.add_response("Location: /%.*s/%.*s\r\n",
                                     static_cast<int>(answer.raw_path_length - skip),
                                     answer.raw_path + skip, static_cast<int>(answer.query_length),
                                     answer.query != nullptr ? answer.query : "");
    }
    if (page.status == 405) ok = ok && head.add_response("Allow: GET, HEAD\r\n");
    if (page.status == 416) {
        ok = ok && head.add_response("Content-Range: bytes */%" PRId64 "\r\n",
                                     static_cast<int64_t>(answer.st->st_size));
    }
    ok = ok && add_site_end(head, request.keep_alive);
    // A HEAD answer names the length of the body it leaves out.
    if (body != nullptr && !request.head) ok = ok && head.add_content(body);
    if (!ok) return false;
    head.m_status = page.status;
    head.m_body_bytes = request.head ? 0 : length;
    out.start(head);
    return true;
}

bool add_site_file(const site_answer& answer, const site_request& request, response_head& head,
                   response_vector& out) {
    const struct stat& st = *answer.st;
    const time_t now = time(nullptr);
    const media_type& type = answer.type;
    // A range is of the bytes as they are: a ranged request never gets a
    // coded form, whatever the record offers.
    const bool coded = answer.coding != content_coding::identity && request.range == nullptr;
    // Each form has its own tag, so that a cache holding one never takes
    // the other for it.
    char etag[ETAG_SIZE];
    if (coded) {
        format_etag(*answer.coded_st, coding_tag_suffix(answer.coding), etag);
    } else {
        format_etag(st, "", etag);
    }
    char modified[HTTP_DATE_SIZE];
    format_http_date(st.st_mtim.tv_sec, modified);
    // Whether a form is sent depends on the request's Accept-Encoding for
    // every answer of such a type, this one included when it is not coded.
    const char* vary = type.compressible ? "Vary: Accept-Encoding\r\n" : "";
    // The conditions first: a 304 sends no body, so no range applies.
    if (answers_not_modified(request.if_none_match, request.if_modified_since, etag,
                             st.st_mtim.tv_sec, now)) {
        // No length: a 304 never has a body, and the length of the one it
        // stands for is the cache's business.
        head.add_status_line(304, "Not Modified");
        if (!head.add_response("Date: %s\r\nLast-Modified: %s\r\nETag: %s\r\n%s",
                               current_http_date(), modified, etag, vary) ||
            !add_site_end(head, request.keep_alive)) {
            return false;
        }
        head.m_status = 304;
        head.m_body_bytes = 0;
        out.start(head);
        return true;
    }
    const int64_t size = static_cast<int64_t>(st.st_size);
    byte_range range{range_kind::whole, 0, size - 1};
    if (range_condition_holds(request.if_range, etag, st.st_mtim.tv_sec, now)) {
        range = parse_byte_range(request.range, size);
    }
    if (range.kind == range_kind::unsatisfiable) {
        return add_site_page(*site_page_of(416), answer, request, head, out);
    }
    const bool partial = range.kind == range_kind::partial;
    const int64_t length = coded     ? answer.coded_size
                           : partial ? range.last - range.first + 1
                                     : size;
    char content_type[128];
    std::snprintf(content_type, sizeof content_type, "%s%s", type.name,
                  type.text && answer.utf8 ? "; charset=utf-8" : "");
    bool ok = add_site_start(head, partial ? 206 : 200, partial ? "Partial Content" : ok_200_title,
                             length, content_type) &&
              head.add_response("Last-Modified: %s\r\nETag: %s\r\n%s", modified, etag, vary);
    // Ranges are offered for the bytes as they are only, as they are served.
    if (coded) {
        ok = ok && head.add_response("Content-Encoding: %s\r\n", coding_token(answer.coding));
    } else {
        ok = ok && head.add_response("Accept-Ranges: bytes\r\n");
    }
    if (partial) {
        char content_range[64];
        format_content_range(range, size, content_range, sizeof content_range);
        ok = ok && head.add_response("Content-Range: %s\r\n", content_range);
    }
    ok = ok && add_site_end(head, request.keep_alive);
    if (!ok) return false;
    head.m_status = partial ? 206 : 200;
    head.m_body_bytes = request.head ? 0 : length;
    if (request.head || length == 0) {
        out.start(head);
    } else if (coded) {
        out.start(head, const_cast<char*>(answer.coded), length);
    } else if (answer.map == nullptr) {
        out.start(head);
    } else {
        // The slice of the mapping, never copied.
        out.start(head, answer.map + (partial ? range.first : 0), length);
    }
    return true;
}

}  // namespace

int site_status_of(HTTP_CODE ret, int resolved_status) {
    if (resolved_status != 0) return resolved_status;
    switch (ret) {
        case RESOURCE_MAPPED:
            return 200;
        case REQUEST_MALFORMED:
            return 400;
        case RESOURCE_DENIED:
            return 403;
        case RESOURCE_MISSING:
            return 404;
        case SERVER_FAULT:
            return 500;
        case METHOD_NOT_ALLOWED:
            return 405;
        case PAYLOAD_TOO_LARGE:
            return 413;
        case URI_TOO_LONG:
            return 414;
        case HEADERS_TOO_LARGE:
            return 431;
        case NOT_IMPLEMENTED:
            return 501;
        default:
            return 0;
    }
}

bool build_site_response(const site_answer& answer, const site_request& request,
                         response_head& head, response_vector& out) {
    int status = answer.status;
    if (status == 301 && answer.raw_path_length + 1 + answer.query_length > LOCATION_LIMIT) {
        status = 414;
    }
    if (status == 200) return add_site_file(answer, request, head, out);
    const site_page* page = site_page_of(status);
    if (page == nullptr) return false;
    return add_site_page(*page, answer, request, head, out);
}
