// The connection record's socket I/O and lifecycle: opening and closing a
// client, receiving request bytes, handing them to the parser and the
// resolver, and sending the response they lead to.
//
// init, read, write and most closes run on the loop thread; process and what
// it calls run on one worker at a time. The site build's loop_serve runs the
// same steps on the loop thread, and leaves a worker only the answers that
// make a compressed form. Nothing here blocks except the file system calls
// of the resolution, and nothing allocates but the loop's open files and
// the pool, which maps a new request block when it has no free one left.
#include "http/httpconn.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "check/invariant.h"
#include "http/access_log.h"
#include "http/content_type.h"
#include "http/encoding.h"
#include "http/file_variants.h"
#include "http/open_files.h"
#include "http/profile.h"
#include "logging/log.h"
#include "net/epoll_helpers.h"
#include "trace/trace.h"

namespace {

// inet_ntoa's buffer is shared by every thread; a log line built from it on a
// worker could carry another client's address.
void peer_text(const sockaddr_in& peer, char (&out)[INET_ADDRSTRLEN]) {
    if (inet_ntop(AF_INET, &peer.sin_addr, out, sizeof out) == nullptr) out[0] = '\0';
}

int64_t monotonic_micros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

void http_conn::use_profile(loop_context& loop, const http_profile& profile) {
    INVARIANT(profile.buffer_size() <= INBUF_SIZE &&
              profile.path_size() <= static_cast<size_t>(PATH_SIZE));
    loop.profile = &profile;
}

void http_conn::init(int sockfd, const sockaddr_in& addr, loop_context* loop) {
    // First: whoever asks whose the record is must find the new loop before
    // any field of the new client is written.
    m_context.store(loop, std::memory_order_release);
    TRACE_VALUE(TXT_CONN_INIT_FD, sockfd);
    m_fd = sockfd;
    TRACE_LINE(TXT_CONN_INIT);
    m_peer = addr;
    TRACE_LINE(TXT_CONN_INIT_PEER);
    const int reuse = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    TRACE_LINE(TXT_CONN_INIT_OPT);
    addfd(loop->epollfd, sockfd, true, profile().watches_half_close());
    m_answered = false;
    const int users = loop->users->fetch_add(1) + 1;
    loop->open_here.fetch_add(1, std::memory_order_relaxed);
    TRACE_LINE(TXT_CONN_INIT);
    char ip[INET_ADDRSTRLEN];
    peer_text(m_peer, ip);
    LOG_AT(profile().chatter_level(1), "Client[%d](%s:%d) in, userCount:%d", GetFd(), ip, GetPort(),
           users);
    TRACE_LINE(TXT_CONN_INIT);
    init();
}

// Every byte behind m_in_len is a zero already: received bytes are only
// ever appended, and what the parser or a reset takes away it zeroes. So
// clearing what was received zeroes the whole buffer, and a connection
// touches no more of its buffer than its requests filled.
void http_conn::init() { reset_keeping(0, 0, static_cast<size_t>(m_in_len)); }

void http_conn::reset_keeping(int32_t from, int32_t keep, size_t dirty) {
    // Only a site record that holds no block has nothing of a request to
    // clear: none is kept then.
    if (m_block.held()) {
        request_block& block = *m_block;
        if (keep > 0) std::memmove(block.m_inbuf, block.m_inbuf + from, static_cast<size_t>(keep));
        // Zeros behind the received bytes: the parser's trace of a partly
        // received body ends at the first of them.
        std::memset(block.m_inbuf + keep, 0, dirty - static_cast<size_t>(keep));
        block.clear();
    }
    m_in_len = keep;
    m_carried_request = keep > 0;
    m_path.clear();
    // Forgotten, not released: every path that maps a file unmaps it first.
    m_map = nullptr;
    m_map_entry = nullptr;
    m_sibling_map = nullptr;
    m_sibling_entry = nullptr;
    m_sibling_size = 0;
    m_drain_room = 0;
    m_log_due = false;
    if (keep > 0 && profile().keeps_access_log()) m_request_began = monotonic_micros();
    // Nothing of a next request: the site record waits without a block.
    if (keep == 0) m_block.give_back();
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
    loop_context& owner = loop();
    // A response cut short (a reset, a failed write, a timeout) is logged
    // with what it got; this is the record's last chance.
    log_response();
    m_fd = -1;
    // A response cut short by a hang-up or a timeout still holds its file.
    unmap();
    m_block.release(static_cast<size_t>(m_in_len));
    const int users = owner.users->fetch_sub(1) - 1;
    owner.open_here.fetch_sub(1, std::memory_order_relaxed);
    // Before the number is closed: from then on any loop may accept it and
    // take this record, and the loop that had it must find it gone.
    m_context.store(nullptr, std::memory_order_release);
    // On a worker this close is the hand-back: once the number is closed the
    // loop may re-accept it and re-init this record at once.
    handoff_release();
    removefd(owner.epollfd, fd);
    LOG_AT(owner.profile->chatter_level(1), "Client[%d](%s:%d) quit, UserCount:%d", fd, ip, port,
           users);
}

const char* http_conn::GetIP() const { return inet_ntoa(m_peer.sin_addr); }

uint16_t http_conn::GetPort() const { return ntohs(m_peer.sin_port); }

bool http_conn::read() {
    // Once an answer has ended the connection nothing is parsed any more.
    if (m_drain_room != 0) return drain_read();
    const http_profile& rules = profile();
    const int32_t room = rules.buffer_size();
    if (m_in_len >= room) return false;
    // The first byte of a request takes the site record's block. Without
    // memory for one, this client alone is closed.
    if (!m_block.take()) {
        LOG_ERROR("Client [%d] no memory for a request", GetFd());
        return false;
    }
    if (m_in_len == 0 && rules.keeps_access_log()) m_request_began = monotonic_micros();
    const int32_t had = m_in_len;
    for (;;) {
        // What does not fit waits in the socket, where the profile lets it:
        // the parser makes room by dropping a body, or refuses a head that
        // is too large.
        if (m_in_len == room && !rules.closes_when_full()) return true;
        // A full buffer asks for zero bytes, and that answer counts as a close.
        const ssize_t n =
            recv(m_fd, m_block->m_inbuf + m_in_len, static_cast<size_t>(room - m_in_len), 0);
        if (n < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                LOG_AT(rules.chatter_level(3), "Client [%d] Do not have data!", GetFd());
                return true;
            }
            return false;
        }
        if (n == 0) {
            LOG_AT(rules.chatter_level(2), "Client [%d] close", GetFd());
            return rules.answers_before_eof() && m_in_len > had;
        }
        LOG_AT(rules.chatter_level(1), "Client [%d] read sussess", GetFd());
        m_in_len += static_cast<int32_t>(n);
        // Fewer bytes than there was room for: the socket is empty, and a
        // recv to hear EAGAIN would cost a call per request. What comes
        // later raises an event at the re-arm, which re-reads the socket's
        // state.
        if (rules.stops_at_short_read() && n < room - (m_in_len - n)) return true;
    }
}

http_conn::HTTP_CODE http_conn::process_read() {
    // A site record without a block has nothing to parse: it waits for its
    // next request, or its answer ended it and what comes is read away.
    if (!m_block.held()) return REQUEST_INCOMPLETE;
    const HTTP_CODE ret = m_block->m_request.parse(profile(), m_block->m_inbuf, m_in_len);
    if (ret != REQUEST_COMPLETE) return ret;
    const HTTP_CODE admitted = profile().admit(m_block->m_request);
    if (admitted != REQUEST_COMPLETE) return admitted;
    return do_request();
}

http_conn::HTTP_CODE http_conn::do_request() {
    resolved found;
    const HTTP_CODE ret = m_path.resolve(profile(), loop().doc_root, m_block->m_request.m_target,
                                         loop().files, &found);
    m_block->m_stat = found.st;
    m_map = found.map;
    m_map_entry = found.entry;
    m_block->m_site = found.site;
    return ret;
}

HTTP_CODE site_path::resolve(const http_profile& profile, const char* root, const char* target,
                             map_cache* cache, resolved* out) {
    thread_local char buffer[SITE_PATH_SIZE];
    bytes_ = buffer;
    return profile.resolve(root, target, buffer, cache, out, loop_open_files());
}

void http_conn::unmap() {
    // A record without a block maps nothing.
    release_mapping(m_map, m_map_entry, m_block.view().m_stat.st_size);
    m_map = nullptr;
    m_map_entry = nullptr;
    release_mapping(m_sibling_map, m_sibling_entry, m_sibling_size);
    m_sibling_map = nullptr;
    m_sibling_entry = nullptr;
    m_sibling_size = 0;
}

bool http_conn::site_offer(site_answer* answer, struct stat* sibling_st, bool on_worker) {
    const size_t size = static_cast<size_t>(m_block->m_stat.st_size);
    const media_type& type = answer->type;
    map_cache* cache = loop().files;
    variant_budget* budget = cache != nullptr ? cache->variants() : nullptr;
    // Judged once per version of a file the cache keeps; a file too large
    // to keep is never scanned whole, and names no charset.
    if (type.text) {
        if (m_map_entry != nullptr && map_cache::kept(m_map_entry)) {
            answer->utf8 = m_map_entry->variants.utf8(m_map, size);
        } else if (budget == nullptr || size <= budget->largest_file()) {
            answer->utf8 = valid_utf8(m_map, size);
        }
    }
    if (!type.compressible || m_block->m_request.m_range != nullptr) return false;
    const accepted_codings codings = parse_accept_encoding(m_block->m_request.m_accept_encoding);
    if (codings.count == 0) return false;
    const bool kept = m_map_entry != nullptr && map_cache::kept(m_map_entry);
    if (site_take_sibling(codings, kept, answer, sibling_st) || !kept) return false;
    for (int i = 0; i < codings.count; ++i) {
        // Off a worker, the first coding whose form a worker would make
        // stops the offer: the caller decides who answers.
        if (!on_worker && m_map_entry->variants.outlook(codings.best[i], size, *budget) ==
                              file_variants::form_outlook::to_make) {
            return true;
        }
        const coded_bytes form =
            m_map_entry->variants.coded(codings.best[i], m_map, size, budget, on_worker);
        if (form.bytes == nullptr) continue;
        answer->coding = codings.best[i];
        answer->coded = form.bytes;
        answer->coded_size = static_cast<int64_t>(form.size);
        answer->coded_st = &m_block->m_stat;
        return false;
    }
    return false;
}

bool http_conn::site_take_sibling(const accepted_codings& codings, bool kept, site_answer* answer,
                                  struct stat* sibling_st) {
    unsigned wanted = 0;
    for (int i = 0; i < codings.count; ++i) wanted |= file_variants::sibling_bit(codings.best[i]);
    const int64_t now_ns = monotonic_micros() * 1000;
    if (kept && m_map_entry->variants.siblings_missing(wanted, now_ns)) return false;
    resolved sibling{};
    const content_coding found =
        resolve_sibling(loop().doc_root, m_path.get(), codings, m_block->m_stat.st_mtim,
                        loop().files, &sibling, loop_open_files());
    if (found == content_coding::identity) {
        if (kept) m_map_entry->variants.note_siblings_missing(wanted, now_ns);
        return false;
    }
    // Held as the file is, and let go of with it in unmap().
    m_sibling_map = sibling.map;
    m_sibling_entry = sibling.entry;
    m_sibling_size = sibling.st.st_size;
    *sibling_st = sibling.st;
    answer->coding = found;
    answer->coded = m_sibling_map;
    answer->coded_size = static_cast<int64_t>(m_sibling_size);
    answer->coded_st = sibling_st;
    return true;
}

bool http_conn::build_response(HTTP_CODE ret, bool on_worker, bool* to_worker) {
    // An answer is built into the request's block; a record asked for one
    // before any byte came takes its block now.
    if (!m_block.take()) return false;
    const http_profile& rules = profile();
    // Only a drain sets it, and only the site build drains.
    if (loop().closing_all.load(std::memory_order_relaxed)) m_block->m_request.m_keep_alive = false;
    site_answer answer{rules.status_of(ret, m_block->m_site.status),
                       m_path.get(),
                       &m_block->m_stat,
                       m_map,
                       m_block->m_site.raw_path,
                       m_block->m_site.raw_path_length,
                       m_block->m_site.query,
                       m_block->m_site.query_length};
    // The sibling's status lives as long as the head is being built.
    struct stat sibling_st {};
    if (answer.status == 200 && rules.offers_forms()) {
        answer.type = media_type_of(answer.path, std::strlen(answer.path));
        if (site_offer(&answer, &sibling_st, on_worker) && to_worker != nullptr) {
            *to_worker = true;
            return false;
        }
    }
    const bool built =
        rules.build_response(ret, m_block->m_request, answer, m_block->m_head, m_block->m_out);
    m_log_due = built && rules.keeps_access_log();
    m_path.answered();
    return built;
}

void http_conn::process() {
    TRACE_LINE(TXT_PROCESS);
    const bool parsed = m_prepared;
    m_prepared = false;
    const HTTP_CODE ret = parsed ? do_request() : process_read();
    if (ret == REQUEST_INCOMPLETE) {
        worker_hand_back(EPOLLIN);
    } else if (!process_write(ret)) {
        close_con();
    } else if (profile().sends_on_worker()) {
        worker_send();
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
    const bool half_close = profile().watches_half_close();
    handoff_release();
    modfd(loop().epollfd, fd, ev, half_close);
}

// The socket is most often writable at once: sending here saves the loop a
// writability event, a re-arm and a second crossing of threads. Only what
// the socket does not take waits for the loop.
void http_conn::worker_send() {
    if (!send_response(true)) close_con();
}

bool http_conn::send_response(bool on_worker) {
    // On the loop thread the one-shot re-arm hands nothing over.
    const auto rearm = [this, on_worker](int ev) {
        if (on_worker) {
            worker_hand_back(ev);
        } else {
            modfd(loop().epollfd, m_fd, ev, profile().watches_half_close());
        }
    };
    for (;;) {
        const ssize_t n = writev(m_fd, m_block->m_out.m_vec, m_block->m_out.m_vec_count);
        if (n < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                rearm(EPOLLOUT);
                return true;
            }
            LOG_ERROR("To Client [%d] write error", GetFd());
            unmap();
            return false;
        }
        m_block->m_out.advance(static_cast<size_t>(n), m_block->m_head);
        if (m_block->m_out.m_pending > 0) continue;
        unmap();
        switch (site_next_request(on_worker)) {
            case next_step::send:
                continue;
            case next_step::wait:
                rearm(EPOLLIN);
                return true;
            case next_step::close:
                // The FIN is out: the client's own close, or its idle
                // bound, makes the loop close the record, its timer with it.
                rearm(EPOLLIN);
                return true;
        }
    }
}

http_conn::loop_step http_conn::loop_serve() {
    TRACE_LINE(TXT_PROCESS);
    const HTTP_CODE ret = process_read();
    if (ret == REQUEST_INCOMPLETE) {
        modfd(loop().epollfd, m_fd, EPOLLIN, profile().watches_half_close());
        return loop_step::done;
    }
    bool to_worker = false;
    if (build_response(ret, false, &to_worker)) {
        return send_response(false) ? loop_step::done : loop_step::close;
    }
    if (!to_worker) return loop_step::close;
    // The worker resolves again: the path is in this thread's buffer, and
    // the holds on the mappings go with it until then.
    unmap();
    m_path.clear();
    m_prepared = true;
    return loop_step::to_worker;
}

http_conn::loop_step http_conn::loop_serve_refused() {
    m_prepared = false;
    if (!build_response(do_request(), false)) return loop_step::close;
    return send_response(false) ? loop_step::done : loop_step::close;
}

bool http_conn::write() {
    if (m_block.view().m_out.m_pending == 0) {
        modfd(loop().epollfd, m_fd, EPOLLIN, profile().watches_half_close());
        init();
        return true;
    }
    for (;;) {
        const ssize_t n = writev(m_fd, m_block->m_out.m_vec, m_block->m_out.m_vec_count);
        if (n < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                // Nothing moved; the next writability event carries on.
                modfd(loop().epollfd, m_fd, EPOLLOUT, profile().watches_half_close());
                return true;
            }
            LOG_ERROR("To Client [%d] write error", GetFd());
            unmap();
            return false;
        }
        m_block->m_out.advance(static_cast<size_t>(n), m_block->m_head);
        if (m_block->m_out.m_pending > 0) continue;
        unmap();
        if (profile().pipelines()) {
            const next_step next = site_next_request(false);
            if (next == next_step::send) continue;
            if (next == next_step::close) return false;
            modfd(loop().epollfd, m_fd, EPOLLIN, profile().watches_half_close());
            return true;
        }
        modfd(loop().epollfd, m_fd, EPOLLIN, profile().watches_half_close());
        if (m_block->m_request.m_keep_alive) {
            init();
            return true;
        }
        return false;
    }
}

http_conn::next_step http_conn::site_next_request(bool on_worker) {
    log_response();
    m_answered = true;
    if (!m_block->m_request.m_keep_alive) {
        // The answer is out: a FIN after it. What the client sent behind the
        // answered request, or sends from now on (a body it was not asked
        // for), is never parsed: it is read away, up to the most a body may
        // have, so that the close does not reset the connection and take
        // the answer with it.
        shutdown(m_fd, SHUT_WR);
        reset_keeping(0, 0, static_cast<size_t>(m_in_len));
        m_drain_room = REQUEST_BODY_LIMIT;
        (void)drain_read();
        return next_step::close;
    }
    // Behind m_in_len the buffer holds zeros already: only what was
    // received needs clearing.
    reset_keeping(m_block->m_request.m_request_end, m_in_len - m_block->m_request.m_request_end,
                  static_cast<size_t>(m_in_len));
    // Bytes behind the answered request are the next one's. No readable
    // event comes for bytes already read, so a request pipelined behind is
    // parsed and resolved here, on the loop thread, and answered in order.
    if (m_in_len > 0) {
        TRACE_LINE(TXT_PROCESS);
        const HTTP_CODE ret = process_read();
        if (ret != REQUEST_INCOMPLETE) {
            // No answer could be built: the loop closes the connection.
            return build_response(ret, on_worker) ? next_step::send : next_step::close;
        }
    }
    // The caller re-arms: a worker hands the record back as it does so.
    return next_step::wait;
}

bool http_conn::end_between_requests() {
    shutdown(m_fd, SHUT_WR);
    m_drain_room = REQUEST_BODY_LIMIT;
    return drain_read();
}

bool http_conn::drain_read() {
    char sink[4096];
    while (m_drain_room > 0) {
        const ssize_t n = recv(m_fd, sink, std::min(sizeof sink, static_cast<size_t>(m_drain_room)),
                               MSG_DONTWAIT);
        if (n < 0) {
            const int err = errno;
            return err == EAGAIN || err == EWOULDBLOCK;
        }
        if (n == 0) return false;
        m_drain_room -= static_cast<int32_t>(n);
    }
    // Never 0 again: the record must not take the next bytes for a request.
    m_drain_room = -1;
    return false;
}

void http_conn::log_response() {
    // Once per response: whichever comes first, its end or the close that
    // cuts it short, writes the line.
    if (!m_log_due) return;
    m_log_due = false;
    const char* head = m_block->m_head.m_outbuf;
    // An error page's text sits behind the head in the same buffer.
    const char* blank = std::strstr(head, "\r\n\r\n");
    const int64_t head_bytes = blank != nullptr ? blank + 4 - head : m_block->m_head.m_out_len;
    access_entry entry{};
    entry.peer = reinterpret_cast<const sockaddr*>(&m_peer);
    m_block->m_request.request_line(m_block->m_inbuf, m_in_len, &entry.request, &entry.request_len);
    entry.status = m_block->m_head.m_status;
    entry.body_bytes = m_block->m_out.m_sent - head_bytes;
    entry.referer = m_block->m_request.m_referer;
    entry.user_agent = m_block->m_request.m_user_agent;
    entry.micros = monotonic_micros() - m_request_began;
    log_access(entry);
}
