// Whole connections: a record on one end of a socketpair, driven through a
// real epoll instance the way the loop drives it (hang-up, read and hand to
// process, write), while the other end sends the input in chunks, drains
// the answers a little at a time and may half-close. Everything received
// must be a run of complete, correct responses, and a closed connection
// leaves no descriptor and no mapping behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/doc_tree.h"
#include "http/httpconn.h"

namespace {

constexpr int MAX_ROUNDS = 4000;
int epfd = -1;

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "connection: %s %s\n", what, detail.substr(0, 300).c_str());
    std::abort();
}

void drain(int fd, size_t most, std::string& into) {
    char buf[65536];
    while (most > 0) {
        const ssize_t n = recv(fd, buf, std::min(sizeof buf, most), MSG_DONTWAIT);
        if (n <= 0) return;
        into.append(buf, static_cast<size_t>(n));
        most -= static_cast<size_t>(n);
    }
}

// Splits `stream` into responses and checks each; the last one may be cut
// short only when the client half-closed (the hang-up ends the response).
void check_stream(const std::string& stream, bool half_closed, bool server_closed) {
    size_t at = 0;
    while (at < stream.size()) {
        const size_t head_end = stream.find("\r\n\r\n", at);
        if (head_end == std::string::npos) {
            if (!half_closed) fail("a header was cut short", stream.substr(at));
            return;
        }
        const std::string head = stream.substr(at, head_end + 4 - at);
        const size_t length_at = head.find("\r\nContent-Length: ");
        if (head.compare(0, 9, "HTTP/1.1 ") != 0 || length_at == std::string::npos) {
            fail("malformed head", head);
        }
        const int status = std::atoi(head.c_str() + 9);
        const long length = std::atol(head.c_str() + length_at + 18);
        const bool keep_alive = head.find("\r\nConnection: keep-alive\r\n") != std::string::npos;
        const std::string tail = std::string("\r\nContent-Type:text/html\r\nConnection: ") +
                                 (keep_alive ? "keep-alive" : "close") + "\r\n\r\n";
        if (head.compare(head.size() - tail.size(), tail.size(), tail) != 0) {
            fail("malformed headers", head);
        }
        const size_t body_at = head_end + 4;
        if (stream.size() - body_at < static_cast<size_t>(length)) {
            if (!half_closed) fail("a body was cut short", head);
            return;
        }
        const std::string body = stream.substr(body_at, static_cast<size_t>(length));
        if (status == 200 ? !fuzz::is_some_file(body) : body != fuzz::error_body(status)) {
            fail("wrong body", head);
        }
        at = body_at + static_cast<size_t>(length);
        if (!keep_alive && at != stream.size()) fail("bytes after a closing response", head);
        if (!keep_alive && !server_closed) fail("a closing response left the connection open");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    signal(SIGPIPE, SIG_IGN);
    fuzz::start_target();
    epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) std::abort();
    fuzz::target_loop().epollfd = epfd;
    // The design's answers, whichever profile the build starts with.
    http_conn::use_profile(fuzz::target_loop(), design_profile());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static http_conn conn;
    fuzz::Cuts cuts(data, size);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) fail("socketpair");
    // A small send buffer makes the large file leave in many partial writes.
    if (cuts.next(2) == 1) {
        const int small = 4096;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    const bool will_half_close = cuts.next(4) == 1;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    conn.init(sv[0], peer, &fuzz::target_loop());

    std::string received;
    size_t sent = 0;
    bool half_closed = false;
    bool closed = false;
    int quiet_rounds = 0;
    for (int round = 0; round < MAX_ROUNDS && !closed && quiet_rounds < 3; ++round) {
        if (sent < size) {
            const ssize_t n = send(sv[1], data + sent, cuts.next(size - sent), MSG_DONTWAIT);
            if (n > 0) sent += static_cast<size_t>(n);
        } else if (will_half_close && !half_closed) {
            shutdown(sv[1], SHUT_WR);
            half_closed = true;
        }
        drain(sv[1], cuts.next(1 << 17), received);

        epoll_event ev{};
        if (epoll_wait(epfd, &ev, 1, 0) != 1) {
            // A response still pending waits for the drains to make room.
            if (sent == size && (half_closed || !will_half_close) &&
                conn.GetVector().m_pending == 0) {
                ++quiet_rounds;
            }
            continue;
        }
        quiet_rounds = 0;
        if (ev.data.fd != sv[0]) fail("event for a stranger");
        // The loop's order: hang-up first, then input, then output.
        if (ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
            closed = true;
        } else if (ev.events & EPOLLIN) {
            if (conn.read()) {
                conn.process();
                if (conn.m_fd == -1) fail("process closed the connection");
            } else {
                closed = true;
            }
        } else if (ev.events & EPOLLOUT) {
            if (!conn.write()) closed = true;
        }
        if (closed) conn.close_con();
    }
    if (!closed) conn.close_con();  // as the idle timer would
    if (conn.m_map != nullptr) fail("mapping outlives the close");
    if (fcntl(sv[0], F_GETFD) != -1) fail("descriptor outlives the close");
    drain(sv[1], SIZE_MAX, received);
    close(sv[1]);
    check_stream(received, half_closed, closed);
    return 0;
}
