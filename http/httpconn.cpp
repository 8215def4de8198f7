// The connection record: opening and closing a client, reading and parsing
// its request in place, resolving and mapping the file, building and sending
// the response.
//
// init, read, write and most closes run on the loop thread; process and what
// it calls run on one worker at a time. Nothing here blocks except the file
// system calls of do_request on the worker, and nothing allocates.
#include "http/httpconn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logging/log.h"
#include "net/epoll_helpers.h"
#include "trace/trace.h"

const char* doc_root = DOC_ROOT;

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

int http_conn::m_epollfd = -1;
std::atomic<int> http_conn::m_user_count{0};
map_cache* http_conn::m_map_cache = nullptr;

namespace {

// inet_ntoa's buffer is shared by every thread; a log line built from it on a
// worker could carry another client's address.
void peer_text(const sockaddr_in& peer, char (&out)[INET_ADDRSTRLEN]) {
    if (inet_ntop(AF_INET, &peer.sin_addr, out, sizeof out) == nullptr) out[0] = '\0';
}

// The cut line is zero-terminated inside the buffer, except a body that
// fills the buffer to its last byte: that one is printed from a bounded copy.
void trace_http_line(const char* text, const char* buffer_end) {
    if constexpr (TRACE_ENABLED) {
        const size_t room = static_cast<size_t>(buffer_end - text);
        if (std::memchr(text, '\0', room) != nullptr) {
            TRACE_FMT(FMT_HTTP_LINE, text);
        } else {
            char copy[http_conn::INBUF_SIZE + 1];
            std::memcpy(copy, text, room);
            copy[room] = '\0';
            TRACE_FMT(FMT_HTTP_LINE, copy);
        }
    }
}

}  // namespace

void http_conn::init(int sockfd, const sockaddr_in& addr) {
    TRACE_VALUE(TXT_CONN_INIT_FD, sockfd);
    m_fd = sockfd;
    TRACE_LINE(TXT_CONN_INIT);
    m_peer = addr;
    TRACE_LINE(TXT_CONN_INIT_PEER);
    const int reuse = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    TRACE_LINE(TXT_CONN_INIT_OPT);
    addfd(m_epollfd, sockfd, true);
    const int users = m_user_count.fetch_add(1) + 1;
    TRACE_LINE(TXT_CONN_INIT);
    char ip[INET_ADDRSTRLEN];
    peer_text(m_peer, ip);
    LOG_INFO("Client[%d](%s:%d) in, userCount:%d", GetFd(), ip, GetPort(), users);
    TRACE_LINE(TXT_CONN_INIT);
    init();
}

void http_conn::init() {
    m_pending = 0;
    m_sent = 0;
    m_stage = STAGE_REQUEST_LINE;
    m_keep_alive = false;
    m_verb = VERB_GET;
    m_target = nullptr;
    m_proto = nullptr;
    m_host_field = nullptr;
    m_body_len = 0;
    m_line_begin = 0;
    m_scan_pos = 0;
    m_in_len = 0;
    m_out_len = 0;
    std::memset(m_inbuf, 0, sizeof m_inbuf);
    std::memset(m_outbuf, 0, sizeof m_outbuf);
    std::memset(m_path, 0, sizeof m_path);
    // Forgotten, not released: every path that maps a file unmaps it first.
    m_map = nullptr;
    m_map_entry = nullptr;
    std::memset(&m_stat, 0, sizeof m_stat);
    std::memset(m_vec, 0, sizeof m_vec);
    m_vec_count = 0;
}

void http_conn::close_con() {
    if (m_fd == -1) return;
    // Everything the log line needs is taken first: once removefd has closed
    // the descriptor, the loop may accept a new client on the same number and
    // re-init this very record, so nothing below may read or write it.
    const int fd = m_fd;
    char ip[INET_ADDRSTRLEN];
    peer_text(m_peer, ip);
    const int port = GetPort();
    m_fd = -1;
    // A response cut short by a hang-up or a timeout still holds its file.
    unmap();
    const int users = m_user_count.fetch_sub(1) - 1;
    // On a worker this close is the hand-back: once the number is closed the
    // loop may re-accept it and re-init this record at once.
    handoff_release();
    removefd(m_epollfd, fd);
    LOG_INFO("Client[%d](%s:%d) quit, UserCount:%d", fd, ip, port, users);
}

const char* http_conn::GetIP() const { return inet_ntoa(m_peer.sin_addr); }

uint16_t http_conn::GetPort() const { return ntohs(m_peer.sin_port); }

bool http_conn::read() {
    if (m_in_len >= INBUF_SIZE) return false;
    for (;;) {
        // A full buffer asks for zero bytes, and that answer counts as a close.
        const ssize_t n = recv(m_fd, m_inbuf + m_in_len, INBUF_SIZE - m_in_len, 0);
        if (n < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                LOG_ERROR("Client [%d] Do not have data!", GetFd());
                return true;
            }
            return false;
        }
        if (n == 0) {
            LOG_WARN("Client [%d] close", GetFd());
            return false;
        }
        LOG_INFO("Client [%d] read sussess", GetFd());
        m_in_len += static_cast<int32_t>(n);
    }
}

http_conn::SCAN_RESULT http_conn::parse_line() {
    for (; m_scan_pos < m_in_len; ++m_scan_pos) {
        const char c = m_inbuf[m_scan_pos];
        if (c == '\r') {
            // The LF may still be on its way: look at this CR again next time.
            if (m_scan_pos + 1 == m_in_len) return SCAN_PARTIAL;
            if (m_inbuf[m_scan_pos + 1] == '\n') {
                m_inbuf[m_scan_pos++] = '\0';
                m_inbuf[m_scan_pos++] = '\0';
                return SCAN_COMPLETE;
            }
            return SCAN_MALFORMED;
        }
        if (c == '\n') {
            if (m_scan_pos > 1 && m_inbuf[m_scan_pos - 1] == '\r') {
                m_inbuf[m_scan_pos - 1] = '\0';
                m_inbuf[m_scan_pos++] = '\0';
                return SCAN_COMPLETE;
            }
            return SCAN_MALFORMED;
        }
    }
    return SCAN_PARTIAL;
}

http_conn::HTTP_CODE http_conn::parse_request_line(char* text) {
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

http_conn::HTTP_CODE http_conn::parse_headers(char* text) {
    if (text[0] == '\0') {
        if (m_body_len == 0) return REQUEST_COMPLETE;
        // Checked again where the body starts: one that cannot fit behind
        // this point would only wait until the buffer fills.
        if (m_body_len > INBUF_SIZE - m_scan_pos) return REQUEST_MALFORMED;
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
        if (length < 0 || length > INBUF_SIZE - m_scan_pos - 2) return REQUEST_MALFORMED;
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

http_conn::HTTP_CODE http_conn::parse_content(char* text) {
    // 64 bits: the sum cannot overflow near the largest 32-bit length.
    if (static_cast<int64_t>(m_in_len) >= static_cast<int64_t>(m_body_len) + m_scan_pos) {
        // A body that ends at the buffer's last byte has nothing behind it to cut.
        const int64_t end = (text - m_inbuf) + static_cast<int64_t>(m_body_len);
        if (m_body_len >= 0 && end < INBUF_SIZE) text[m_body_len] = '\0';
        return REQUEST_COMPLETE;
    }
    return REQUEST_INCOMPLETE;
}

http_conn::HTTP_CODE http_conn::process_read() {
    SCAN_RESULT scan = SCAN_COMPLETE;
    for (;;) {
        // The first pass in the body stage re-examines the body without scanning.
        if (m_stage != STAGE_BODY || scan != SCAN_COMPLETE) {
            scan = parse_line();
            if (scan != SCAN_COMPLETE) break;
        }
        char* text = get_line();
        m_line_begin = m_scan_pos;
        trace_http_line(text, m_inbuf + INBUF_SIZE);
        switch (m_stage) {
            case STAGE_REQUEST_LINE:
                if (parse_request_line(text) == REQUEST_MALFORMED) return REQUEST_MALFORMED;
                break;
            case STAGE_HEADERS: {
                const HTTP_CODE ret = parse_headers(text);
                if (ret == REQUEST_MALFORMED) return REQUEST_MALFORMED;
                if (ret == REQUEST_COMPLETE) return do_request();
                break;
            }
            case STAGE_BODY:
                if (parse_content(text) == REQUEST_COMPLETE) return do_request();
                scan = SCAN_PARTIAL;
                break;
            default:
                return SERVER_FAULT;
        }
    }
    return REQUEST_INCOMPLETE;
}

http_conn::HTTP_CODE http_conn::do_request() {
    const size_t root_len = strnlen(doc_root, PATH_SIZE - 1);
    std::memcpy(m_path, doc_root, root_len);
    // strncpy pads with zeros, and the last byte of m_path is never written:
    // the path is always terminated, and a longer target is cut.
    std::strncpy(m_path + root_len, m_target, PATH_SIZE - 1 - root_len);

    // Refused before anything is looked up, so no answer reveals what lies
    // outside the document root.
    for (const char* seg = std::strstr(m_path + root_len, "/.."); seg != nullptr;
         seg = std::strstr(seg + 1, "/..")) {
        if (seg[3] == '/' || seg[3] == '\0') return RESOURCE_DENIED;
    }

    if (!others_may_pass_folders(root_len)) return RESOURCE_DENIED;
    if (stat(m_path, &m_stat) < 0) return RESOURCE_MISSING;
    // Others' read bit, not the server's own rights, decides.
    if (!(m_stat.st_mode & S_IROTH)) return RESOURCE_DENIED;
    if (S_ISDIR(m_stat.st_mode)) return REQUEST_MALFORMED;
    // Opening a FIFO would block this worker for good; devices and sockets
    // are no documents either.
    if (!S_ISREG(m_stat.st_mode)) return RESOURCE_DENIED;
    // Nothing to map: the response carries the header alone.
    if (m_stat.st_size == 0) return RESOURCE_MAPPED;

    // O_NONBLOCK: should the name have been swapped for a FIFO since the
    // stat, the open returns instead of waiting for a writer.
    const int fd = open(m_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return err == ENOENT ? RESOURCE_MISSING : SERVER_FAULT;
    }
    // What is mapped must be what was opened; the size sent is the size mapped.
    struct stat opened;
    if (fstat(fd, &opened) < 0) {
        close(fd);
        return SERVER_FAULT;
    }
    if (!S_ISREG(opened.st_mode)) {
        close(fd);
        return RESOURCE_DENIED;
    }
    const map_cache::result mapped =
        m_map_cache != nullptr ? m_map_cache->acquire(fd, opened) : map_cache::map_file(fd, opened);
    close(fd);
    if (mapped.what == map_cache::outcome::failed) return SERVER_FAULT;
    m_stat.st_size = mapped.size;
    m_map = mapped.addr;
    m_map_entry = mapped.entry;
    return RESOURCE_MAPPED;
}

// "Others may read it" means others may reach it too: every folder between
// the document root and the file must let others pass (S_IXOTH), whoever
// the server runs as. The root itself and what lies above it are the
// operator's choice and are not looked at. A folder on the way that is
// missing, or no folder at all, is left to the stat of the whole path.
bool http_conn::others_may_pass_folders(size_t root_len) {
    size_t segment = root_len + 1;  // behind the target's leading slash
    for (size_t i = segment; m_path[i] != '\0'; ++i) {
        if (m_path[i] != '/') continue;
        const size_t length = i - segment;
        // An empty or "." segment names the folder already checked.
        const bool same_folder = length == 0 || (length == 1 && m_path[segment] == '.');
        segment = i + 1;
        if (same_folder) continue;
        m_path[i] = '\0';
        struct stat folder;
        const bool found = stat(m_path, &folder) == 0;
        m_path[i] = '/';
        if (!found || !S_ISDIR(folder.st_mode)) return true;
        if (!(folder.st_mode & S_IXOTH)) return false;
    }
    return true;
}

void http_conn::unmap() {
    if (m_map != nullptr) {
        // A kept mapping is only let go of: the cache unmaps it, off this
        // thread, once no response reads from it.
        if (m_map_entry != nullptr) {
            map_cache::release(m_map_entry);
            m_map_entry = nullptr;
        } else {
            munmap(m_map, static_cast<size_t>(m_stat.st_size));
        }
        m_map = nullptr;
    }
}

bool http_conn::add_response(const char* format, ...) {
    if (m_out_len >= OUTBUF_SIZE) return false;
    // One byte always stays free, and a text that does not fit is not counted.
    const int room = OUTBUF_SIZE - 1 - m_out_len;
    va_list args;
    va_start(args, format);
    const int len = vsnprintf(m_outbuf + m_out_len, static_cast<size_t>(room), format, args);
    va_end(args);
    if (len < 0 || len >= room) return false;
    m_out_len += len;
    return true;
}

void http_conn::add_status_line(int status, const char* title) {
    add_response("%s %d %s\r\n", "HTTP/1.1", status, title);
}

void http_conn::add_headers(int64_t content_len) {
    add_content_length(content_len);
    add_content_type();
    add_linger();
    add_blank_line();
}

void http_conn::add_content_length(int64_t content_len) {
    add_response("Content-Length: %" PRId64 "\r\n", content_len);
}

void http_conn::add_content_type() { add_response("Content-Type:%s\r\n", "text/html"); }

void http_conn::add_linger() {
    add_response("Connection: %s\r\n", m_keep_alive ? "keep-alive" : "close");
}

void http_conn::add_blank_line() { add_response("%s", "\r\n"); }

bool http_conn::add_content(const char* content) { return add_response("%s", content); }

bool http_conn::process_write(HTTP_CODE ret) {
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
            add_headers(static_cast<int64_t>(m_stat.st_size));
            // The file goes from the mapping straight into writev, never copied.
            m_vec[0].iov_base = m_outbuf;
            m_vec[0].iov_len = static_cast<size_t>(m_out_len);
            m_vec[1].iov_base = m_map;
            m_vec[1].iov_len = static_cast<size_t>(m_stat.st_size);
            m_vec_count = 2;
            m_pending = m_out_len + static_cast<int64_t>(m_stat.st_size);
            return true;
        default:
            return false;
    }
    add_status_line(page.status, page.title);
    add_headers(static_cast<int64_t>(std::strlen(page.form)));
    if (!add_content(page.form)) return false;
    m_vec[0].iov_base = m_outbuf;
    m_vec[0].iov_len = static_cast<size_t>(m_out_len);
    m_vec_count = 1;
    m_pending = m_out_len;
    return true;
}

void http_conn::process() {
    TRACE_LINE(TXT_PROCESS);
    const HTTP_CODE ret = process_read();
    if (ret == REQUEST_INCOMPLETE) {
        worker_hand_back(EPOLLIN);
    } else if (!process_write(ret)) {
        close_con();
    } else {
        worker_hand_back(EPOLLOUT);
    }
    // Lowered only after the re-arm or the close: until then a timeout must
    // leave the record alone. The count is never reset, so lowering it after
    // the record was handed on is harmless; it never drops below zero, so a
    // call that no hand-off raised cannot unbalance it.
    int holds = m_worker_holds.load(std::memory_order_relaxed);
    while (holds > 0 &&
           !m_worker_holds.compare_exchange_weak(holds, holds - 1, std::memory_order_release,
                                                 std::memory_order_relaxed)) {
    }
}

void http_conn::worker_hand_back(int ev) {
    // Everything the re-arm needs is read first: after the release the
    // record may already be the loop's.
    const int fd = m_fd;
    handoff_release();
    modfd(m_epollfd, fd, ev);
}

bool http_conn::write() {
    if (m_pending == 0) {
        modfd(m_epollfd, m_fd, EPOLLIN);
        init();
        return true;
    }
    for (;;) {
        const ssize_t n = writev(m_fd, m_vec, m_vec_count);
        if (n < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                // Nothing moved; the next writability event carries on.
                modfd(m_epollfd, m_fd, EPOLLOUT);
                return true;
            }
            LOG_ERROR("To Client [%d] write error", GetFd());
            unmap();
            return false;
        }
        m_sent += n;
        m_pending -= n;
        if (m_sent >= m_out_len) {
            m_vec[0].iov_len = 0;
            if (m_map != nullptr) m_vec[1].iov_base = m_map + (m_sent - m_out_len);
            m_vec[1].iov_len = static_cast<size_t>(m_pending);
        } else {
            m_vec[0].iov_base = m_outbuf + m_sent;
            m_vec[0].iov_len = static_cast<size_t>(m_out_len - m_sent);
        }
        if (m_pending <= 0) break;
    }
    unmap();
    modfd(m_epollfd, m_fd, EPOLLIN);
    if (m_keep_alive) {
        init();
        return true;
    }
    return false;
}
