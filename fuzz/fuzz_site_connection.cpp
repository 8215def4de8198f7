// The site build's record over a socketpair, driven through a real epoll
// instance the way the loop drives it, with a pipeline of requests sent
// whole (through a small send buffer), then a byte at a time (or, for a
// long input, in many cuts).
// Between two sends the record settles: every event is handled and every
// answer drained. The oracle:
//
// - every way of sending gives the same bytes back (the Date values
//   aside) and ends the connection the same way;
// - the bytes back are a run of responses whose heads parse and whose
//   Content-Length is the body that follows (none for HEAD and 304);
// - there is one response per complete request of the plain framing model,
//   in order: none before its request is whole, none missing while the
//   connection lasts, no interim 100 (Continue), a 405 for exactly the
//   methods other than GET and HEAD (case counts), a refusal for HTTP/1.1
//   without exactly one Host, and a close after any request whose framing
//   is not plain, after one that asks for it, right behind the head of one
//   that expects a 100 (nothing after it answered), and only behind a
//   response that says so;
// - a 200 carries a file of the tree whole, a 206 the slice its
//   Content-Range names; a closed record keeps no descriptor and no mapping.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "fuzz/doc_tree.h"
#include "fuzz/framing_model.h"
#include "http/httpconn.h"

namespace {

// The site profile's record needs the site's receive buffer.
static_assert(http_conn::INBUF_SIZE >= SITE_REQUEST_BUF_SIZE,
              "a build whose record holds the site's");

// Inputs stay well inside the head limit (8 KiB), which the model does not
// know, and inside one send to the socket.
constexpr size_t INPUT_BYTES_MAX = 4096;
// Up to this length an input is sent a byte at a time; a longer one in
// about LONG_INPUT_CUTS cuts of random length, so that a run stays short.
constexpr size_t BYTEWISE_LIMIT = 512;
constexpr size_t LONG_INPUT_CUTS = 256;
constexpr int MAX_SETTLE_ROUNDS = 2000;
int epfd = -1;
const std::map<std::string, fuzz::Node>* tree = nullptr;

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "site connection: %s %s\n", what, detail.substr(0, 400).c_str());
    std::abort();
}

struct Outcome {
    std::string received;
    bool fin = false;  // the server ended its side
};

// Reads what the client end holds; notes the server's FIN.
void drain(int fd, Outcome& out) {
    char buf[65536];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) out.fin = true;
        if (n <= 0) return;
        out.received.append(buf, static_cast<size_t>(n));
    }
}

class Driver {
  public:
    explicit Driver(bool small_send_buffer) {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv_) != 0) fail("socketpair");
        if (small_send_buffer) {
            const int small = 4096;
            setsockopt(sv_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        }
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        conn().init(sv_[0], peer, &fuzz::target_loop());
    }

    void send_bytes(const uint8_t* data, size_t n) {
        if (!closed_ &&
            send(sv_[1], data, n, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
            // Only a record that already ended its side may refuse bytes.
            if (!out_.fin) fail("send");
        }
        settle();
    }

    // Ends the connection as the idle timer would, and checks what is left.
    Outcome finish() {
        drain(sv_[1], out_);
        if (!closed_) conn().close_con();
        if (conn().m_map != nullptr) fail("mapping outlives the close");
        if (fcntl(sv_[0], F_GETFD) != -1) fail("descriptor outlives the close");
        close(sv_[1]);
        return out_;
    }

  private:
    static http_conn& conn() {
        static http_conn record;
        return record;
    }

    // Handles events until none is left and nothing waits to be sent.
    void settle() {
        for (int round = 0; round < MAX_SETTLE_ROUNDS; ++round) {
            drain(sv_[1], out_);
            if (closed_) return;
            epoll_event ev{};
            if (epoll_wait(epfd, &ev, 1, 0) != 1) {
                if (conn().GetVector().m_pending == 0) return;
                continue;
            }
            if (ev.data.fd != sv_[0]) fail("event for a stranger");
            // The loop's order: hang-up first, then input, then output.
            if (ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                closed_ = true;
            } else if (ev.events & EPOLLIN) {
                if (conn().read()) {
                    conn().process();
                    closed_ = conn().m_fd == -1;
                } else {
                    closed_ = true;
                }
            } else if (ev.events & EPOLLOUT) {
                if (!conn().write()) closed_ = true;
            }
            if (closed_) conn().close_con();
        }
        fail("the connection never settled");
    }

    int sv_[2];
    bool closed_ = false;
    Outcome out_;
};

// What must not depend on how the bytes arrived: the Date values change
// with the clock; everything else must be the same.
std::string comparable(std::string s) {
    for (size_t at = s.find("\r\nDate: "); at != std::string::npos;
         at = s.find("\r\nDate: ", at + 2)) {
        const size_t end = s.find("\r\n", at + 2);
        if (end == std::string::npos) break;
        s.replace(at + 8, end - at - 8, "-");
    }
    return s;
}

struct Response {
    int status = 0;
    std::string head;
    std::map<std::string, std::string> fields;  // lower-case names
    size_t length = 0;
};

// The head at the front of `s` (up to and with its blank line), or fails.
Response parse_head(const std::string& head) {
    Response r;
    r.head = head;
    const size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    if (status_line.size() < 14 || status_line.compare(0, 9, "HTTP/1.1 ") != 0 ||
        !std::isdigit(static_cast<unsigned char>(status_line[9])) ||
        !std::isdigit(static_cast<unsigned char>(status_line[10])) ||
        !std::isdigit(static_cast<unsigned char>(status_line[11])) || status_line[12] != ' ') {
        fail("status line", head);
    }
    r.status = std::atoi(status_line.c_str() + 9);
    for (size_t at = line_end + 2; at < head.size() - 2;) {
        const size_t end = head.find("\r\n", at);
        const std::string line = head.substr(at, end - at);
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0 || line.find(' ') < colon) {
            fail("header line", head);
        }
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
        if (!r.fields.emplace(name, value).second) fail("a header twice", head);
        at = end + 2;
    }
    const auto length = r.fields.find("content-length");
    if (length != r.fields.end()) {
        if (length->second.empty() ||
            length->second.find_first_not_of("0123456789") != std::string::npos) {
            fail("Content-Length", head);
        }
        r.length = std::stoul(length->second);
    } else if (r.status != 304 && r.status / 100 != 1) {
        fail("no Content-Length", head);
    }
    if (r.status / 100 != 1) {
        const auto connection = r.fields.find("connection");
        if (connection == r.fields.end() ||
            (connection->second != "keep-alive" && connection->second != "close")) {
            fail("Connection", head);
        }
    }
    return r;
}

bool is_file_size(unsigned long size) {
    for (const auto& [name, node] : *tree) {
        if (node.kind == fuzz::NodeKind::File && node.content.size() == size) return true;
    }
    return false;
}

// What a file's answer says of the file, with its body or without (HEAD):
// a 200 is as long as a file of the tree, a 206 as its Content-Range, and
// a 416 names the size of a file. A 206's range comes back through `first`.
void check_file_fields(const Response& r, unsigned long* first) {
    const auto range = r.fields.find("content-range");
    unsigned long last = 0;
    unsigned long size = 0;
    if (r.status == 200 && !is_file_size(r.length)) fail("a 200 as long as no file", r.head);
    if (r.status == 206 &&
        (range == r.fields.end() ||
         std::sscanf(range->second.c_str(), "bytes %lu-%lu/%lu", first, &last, &size) != 3 ||
         *first > last || last >= size || last - *first + 1 != r.length || !is_file_size(size))) {
        fail("Content-Range", r.head);
    }
    char rest = 0;
    if (r.status == 416 &&
        (range == r.fields.end() ||
         std::sscanf(range->second.c_str(), "bytes */%lu%c", &size, &rest) != 1 ||
         !is_file_size(size))) {
        fail("Content-Range", r.head);
    }
}

// A served body: a whole file of the tree, or the slice a 206 names.
void check_body(const Response& r, const std::string& body, unsigned long first) {
    if (r.status == 200) {
        if (!fuzz::is_some_file(body)) fail("a 200 body that is no file", r.head);
    } else if (r.status == 206) {
        for (const auto& [name, node] : *tree) {
            if (node.kind == fuzz::NodeKind::File && node.content.size() > first &&
                node.content.compare(first, body.size(), body) == 0) {
                return;
            }
        }
        fail("a 206 body that is no slice of a file", r.head);
    } else if (r.status == 400 || r.status == 403 || r.status == 404 || r.status == 500) {
        if (body != fuzz::error_body(r.status)) fail("error page", r.head);
    }
}

// The statuses that refuse a request's form; any of them may end the
// connection, whatever the request asked.
bool is_refusal(int status) {
    return status == 400 || status == 413 || status == 414 || status == 431 || status == 501;
}

void check_against_model(const std::string& stream, bool fin, const fuzz::ModelPipeline& model) {
    size_t at = 0;
    size_t answered = 0;
    bool closing = false;
    while (at < stream.size()) {
        if (closing) fail("bytes behind a closing response", stream.substr(at));
        const size_t head_end = stream.find("\r\n\r\n", at);
        if (head_end == std::string::npos) fail("a head cut short", stream.substr(at));
        const Response r = parse_head(stream.substr(at, head_end + 4 - at));
        at = head_end + 4;
        const fuzz::ModelRequest* m =
            answered < model.requests.size() ? &model.requests[answered] : nullptr;
        // No answer waits for a body, so none is ever asked for.
        if (r.status / 100 == 1) fail("interim response", r.head);
        const bool keep = r.fields.at("connection") == "keep-alive";
        // Only a closing refusal may answer bytes that start no request.
        if (m == nullptr && !(model.leftover && !keep)) {
            fail("a response with no request", r.head);
        }
        // A HEAD answer has no body, and neither has a 304. Whether a
        // refused request was taken for HEAD depends on how far the server
        // read it: there the bytes behind say which. Methods are
        // case-sensitive, so `head` is never taken for HEAD.
        size_t body = r.status == 304 ? 0 : r.length;
        const std::string method = m != nullptr ? m->method : std::string();
        if (keep && !is_refusal(r.status) && method == "HEAD") {
            body = 0;
        } else if (method == "HEAD" &&
                   (stream.size() == at || stream.compare(at, 9, "HTTP/1.1 ") == 0)) {
            body = 0;
        }
        if (stream.size() - at < body) fail("a body cut short", r.head);
        unsigned long first = 0;
        check_file_fields(r, &first);
        if (body > 0 || r.length == 0) check_body(r, stream.substr(at, body), first);
        at += body;
        if (m != nullptr && !m->complete && keep) {
            fail("a response before its request was whole", r.head);
        }
        if (keep && m->must_close()) fail("the connection went on after", r.head);
        if (m != nullptr && m->host_not_single && !is_refusal(r.status)) {
            fail("served a request without one Host", r.head);
        }
        // Any method but GET and HEAD, byte for byte, is read and refused
        // with a 405, and only such a one.
        if (m != nullptr && m->complete && !is_refusal(r.status) &&
            (r.status == 405) != (method != "GET" && method != "HEAD")) {
            fail("the method's answer", r.head);
        }
        if (!keep && !is_refusal(r.status) &&
            (m == nullptr || !m->complete ||
             (m->persistence == fuzz::Persistence::keep && !m->must_close()))) {
            fail("a close the request did not ask for", r.head);
        }
        closing = !keep;
        ++answered;
    }
    if (closing) {
        if (!fin) fail("a closing response left the connection open");
        return;
    }
    if (fin) fail("the connection ended without a closing response");
    const size_t complete = model.complete_count();
    if (answered != complete) {
        fail("responses and complete requests differ",
             std::to_string(answered) + " responses, " + std::to_string(complete) + " requests");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    signal(SIGPIPE, SIG_IGN);
    fuzz::start_target();
    tree = &fuzz::make_doc_tree();
    epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) std::abort();
    fuzz::target_loop().epollfd = epfd;
    http_conn::use_profile(fuzz::target_loop(), site_profile());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INPUT_BYTES_MAX) return -1;
    // Whole, with a small send buffer: a large answer leaves in many partial
    // writes, and the requests pipelined behind it wait for the loop's
    // writes instead of the worker's.
    Driver whole_driver(true);
    whole_driver.send_bytes(data, size);
    const Outcome whole = whole_driver.finish();

    Driver cut_driver(false);
    fuzz::Cuts cuts(data, size);
    // Cuts of 1 to `most` bytes, half of `most` on average.
    const size_t most = size <= BYTEWISE_LIMIT ? 1 : 2 * size / LONG_INPUT_CUTS;
    for (size_t sent = 0; sent < size;) {
        const size_t n = std::min(size - sent, most == 1 ? 1 : cuts.next(most));
        cut_driver.send_bytes(data + sent, n);
        sent += n;
    }
    const Outcome cut = cut_driver.finish();

    if (comparable(whole.received) != comparable(cut.received) || whole.fin != cut.fin) {
        fail("whole and cut differ",
             "whole:\n" + whole.received.substr(0, 200) + "\ncut:\n" + cut.received.substr(0, 200));
    }
    check_against_model(
        whole.received, whole.fin,
        fuzz::frame_requests(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
