// One request into a connection record as the loop's reads would bring it:
// in arbitrary chunks through a real socket and the real read(), then the
// parse and the response building of process(), with the record's bounds
// checked after every step and the built response checked byte for byte.
//
// The same bytes are fed whole and cut; a request without a body must be
// answered the same both ways, since the parser resumes where it stopped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/doc_tree.h"
#include "http/httpconn.h"

namespace {

struct Outcome {
    int status = 0;  // 0: no response was built
    bool closed = false;
    bool had_body = false;
};

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "parse: %s %s\n", what, detail.c_str());
    std::abort();
}

void check_bounds(const http_conn& c) {
    const request_parser& r = c.GetRequest();
    if (!(0 <= r.m_line_begin && r.m_line_begin <= r.m_scan_pos && r.m_scan_pos <= c.m_in_len &&
          c.m_in_len <= design_profile().buffer_size())) {
        fail("positions out of order");
    }
    // A reset clears only what was received, so behind it there must be
    // nothing but zeros.
    const char* input = c.GetInput();
    for (int32_t i = c.m_in_len; i < http_conn::INBUF_SIZE; ++i) {
        if (input[i] != '\0') fail("a byte behind the received ones");
    }
    const int32_t out_len = c.GetHead().m_out_len;
    if (out_len < 0 || out_len >= http_conn::OUTBUF_SIZE - 1) fail("header overflow");
}

// The response the record has built, against the one it must have built.
int check_response(const http_conn& c) {
    const response_head& built = c.GetHead();
    const response_vector& out = c.GetVector();
    const std::string head(built.m_outbuf, static_cast<size_t>(built.m_out_len));
    if (head.compare(0, 9, "HTTP/1.1 ") != 0 || head.size() < 12) fail("status line", head);
    const int status = std::atoi(head.c_str() + 9);
    static const char* titles[][2] = {{"200", "OK"},
                                      {"400", "Bad Request"},
                                      {"403", "Forbidden"},
                                      {"404", "Not Found"},
                                      {"500", "Internal Error"}};
    std::string title;
    for (const auto& t : titles) {
        if (head.compare(9, 3, t[0]) == 0) title = t[1];
    }
    if (title.empty()) fail("unknown status", head);
    const std::string& body = fuzz::error_body(status);
    const int64_t length = status == 200 ? static_cast<int64_t>(c.GetStat().st_size)
                                         : static_cast<int64_t>(body.size());
    const std::string want = "HTTP/1.1 " + std::to_string(status) + " " + title +
                             "\r\nContent-Length: " + std::to_string(length) +
                             "\r\nContent-Type:text/html\r\nConnection: " +
                             (c.GetRequest().m_keep_alive ? "keep-alive" : "close") + "\r\n\r\n" +
                             (status == 200 ? "" : body);
    if (head != want) fail("response", head);
    if (out.m_sent != 0 || out.m_pending != built.m_out_len + (status == 200 ? length : 0)) {
        fail("pending count", head);
    }
    if (status == 200) {
        if (out.m_vec_count != 2 || out.m_vec[1].iov_len != static_cast<size_t>(length)) {
            fail("gather vector", head);
        }
        if (length > 0 && (c.m_map == nullptr || !fuzz::is_some_file(std::string(
                                                     c.m_map, static_cast<size_t>(length))))) {
            fail("mapped body", head);
        }
    } else if (out.m_vec_count != 1 || c.m_map != nullptr) {
        fail("error response holds a file", head);
    }
    return status;
}

Outcome run(const uint8_t* data, size_t size, fuzz::Cuts* cuts) {
    static http_conn conn;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) fail("socketpair");
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    conn.init(sv[0], peer, &fuzz::target_loop());
    Outcome out;
    size_t at = 0;
    while (at < size) {
        const size_t n = cuts ? cuts->next(size - at) : size - at;
        if (send(sv[1], data + at, n, MSG_DONTWAIT) != static_cast<ssize_t>(n)) fail("send");
        at += n;
        if (!conn.read()) {
            out.closed = true;
            break;
        }
        check_bounds(conn);
        conn.process();
        check_bounds(conn);
        out.had_body = out.had_body || conn.GetRequest().m_body_len != 0;
        if (conn.m_fd == -1) {
            out.closed = true;
            break;
        }
        if (conn.GetHead().m_out_len > 0) {
            out.status = check_response(conn);
            break;
        }
    }
    // Whatever the request did, a close leaves no file mapped and no
    // descriptor behind.
    conn.close_con();
    if (conn.m_map != nullptr) fail("mapping outlives the close");
    if (fcntl(sv[0], F_GETFD) != -1) fail("descriptor outlives the close");
    close(sv[1]);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_target();
    // The design's answers, whichever profile the build starts with.
    http_conn::use_profile(fuzz::target_loop(), design_profile());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Outcome whole = run(data, size, nullptr);
    fuzz::Cuts cuts(data, size);
    const Outcome cut = run(data, size, &cuts);
    // A full buffer ends the connection whichever way it filled, and a body
    // is measured from where the scanner stands, which the cuts move.
    if (size < static_cast<size_t>(design_profile().buffer_size()) && !whole.had_body &&
        !cut.had_body && (whole.status != cut.status || whole.closed != cut.closed)) {
        fail("whole and cut differ",
             std::to_string(whole.status) + " vs " + std::to_string(cut.status));
    }
    return 0;
}
