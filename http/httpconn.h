// One client connection: its socket I/O, and the record that ties the
// request parser, the resolution of the file and the response together.
//
// Records carry no lock. The loop thread runs init, read, write and most
// closes, and in the site build most answers (loop_serve); one worker at a
// time runs process. The one-shot epoll registration
// is the hand-off between them, so whoever re-arms a record must not touch
// it afterwards.
#ifndef HTTP_HTTPCONN_H
#define HTTP_HTTPCONN_H

#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "check/build_profile.h"
#include "http/encoding.h"
#include "http/loop_context.h"
#include "http/map_cache.h"
#include "http/profile.h"
#include "http/request_block.h"
#include "http/request_parser.h"
#include "http/resolve.h"
#include "http/response.h"

// A descriptor number stored so that all-zero bytes read as -1, closed: a
// record in memory that nobody has written yet is a closed record.
class fd_number {
  public:
    fd_number() = default;
    fd_number& operator=(int32_t fd) {
        stored_ = fd + 1;
        return *this;
    }
    operator int32_t() const { return stored_ - 1; }

  private:
    int32_t stored_;
};

// The record's path of the requested file, one of two by build, each with
// its resolution. The design's is 200 bytes of the record itself.
class design_path {
  public:
    HTTP_CODE resolve(const http_profile& profile, const char* root, const char* target,
                      map_cache* cache, resolved* out) {
        return profile.resolve(root, target, bytes_, cache, out, loop_open_files());
    }
    const char* get() const { return bytes_; }
    void clear() { std::memset(bytes_, 0, sizeof bytes_); }
    // The answer is built: the path stays for whoever reads the record.
    void answered() {}

  private:
    char bytes_[RESOLVE_PATH_SIZE];
};

// The site build's path may be as long as the system takes. PATH_MAX bytes
// in every record would lie idle in nearly all of them, and a path is read
// only while its request is resolved and answered, on one thread: so it is
// built in a buffer of that thread, which the record points at until the
// answer is built. Null, in zero-filled memory too, is no path.
class site_path {
  public:
    HTTP_CODE resolve(const http_profile& profile, const char* root, const char* target,
                      map_cache* cache, resolved* out);
    const char* get() const { return bytes_ != nullptr ? bytes_ : ""; }
    void clear() { bytes_ = nullptr; }
    // Nothing reads the path once the answer is built: it was this thread's buffer.
    void answered() { clear(); }

  private:
    char* bytes_;
};

using record_path = std::conditional_t<SITE_PROFILE, site_path, design_path>;

// The record's request block, one of two by build behind one face. The
// design's record holds its block itself, always.
class inline_block {
  public:
    // Zero input; the other fields get their value from clear().
    void start_empty() { std::memset(block_.m_inbuf, 0, sizeof block_.m_inbuf); }
    bool take() { return true; }
    bool held() const { return true; }
    void give_back() {}
    void release(size_t) {}
    request_block* operator->() { return &block_; }
    request_block& operator*() { return block_; }
    const request_block& view() const { return block_; }

  private:
    request_block block_;
};

// The site build's record holds one from the shared pool only while a
// request is in flight. Null, in zero-filled memory too, is none.
class pooled_block {
  public:
    void start_empty() { block_ = nullptr; }
    // False when none is held and the pool has no memory for one.
    bool take() {
        if (block_ == nullptr) block_ = request_pool::shared().take();
        return block_ != nullptr;
    }
    bool held() const { return block_ != nullptr; }
    // The block is cleared and its input zeroed already.
    void give_back() {
        if (block_ != nullptr) request_pool::shared().give_back(block_);
        block_ = nullptr;
    }
    // Clears the block, whose input is received up to `dirty` bytes, and
    // gives it back.
    void release(size_t dirty) {
        if (block_ == nullptr) return;
        std::memset(block_->m_inbuf, 0, dirty);
        block_->clear();
        give_back();
    }
    request_block* operator->() { return block_; }
    request_block& operator*() { return *block_; }
    const request_block& view() const {
        return block_ != nullptr ? *block_ : request_block::empty();
    }

  private:
    request_block* block_;
};

using record_block = std::conditional_t<SITE_PROFILE, pooled_block, inline_block>;

class http_conn {
  public:
    static constexpr int INBUF_SIZE = REQUEST_BUF_SIZE;
    static constexpr int OUTBUF_SIZE = RESPONSE_HEAD_SIZE;
    // The longest path the record takes, its zero included.
    static constexpr int PATH_SIZE = SITE_PROFILE ? SITE_PATH_SIZE : RESOLVE_PATH_SIZE;
    using HTTP_CODE = ::HTTP_CODE;

    // A closed record without a mapping or a hold and with no bytes
    // received; everything else gets its value from init(int, const
    // sockaddr_in&, loop_context*).
    http_conn()
        : m_context(nullptr),
          m_in_len(0),
          m_carried_request(false),
          m_map(nullptr),
          m_map_entry(nullptr),
          m_sibling_map(nullptr),
          m_sibling_entry(nullptr),
          m_sibling_size(0),
          m_worker_holds(0),
          m_handoff(0),
          m_log_due(false),
          m_answered(false),
          m_prepared(false) {
        m_fd = -1;
        // Behind m_in_len the input buffer always holds zeros (see init).
        m_block.start_empty();
    }
    // The same record in zero-filled memory, where all of that is already
    // in place as zero bytes: nothing is written, so a table of records
    // costs memory only for the descriptors that are used.
    struct in_zeroed_memory {};
    explicit http_conn(in_zeroed_memory) {}

    // A client that `loop` accepted: registered in its epoll instance and
    // counted with its clients; the record reads its loop through it until
    // it is closed.
    void init(int sockfd, const sockaddr_in& addr, loop_context* loop);
    void init();
    void close_con();

    bool read();
    bool write();
    void process();

    // Site build, loop thread, after a read: parses; for a whole request
    // resolves it through the loop's open files and, unless its answer
    // needs a worker, builds the answer and sends it. The record is
    // re-armed, except for `to_worker` (the caller queues it for a worker,
    // which resolves and answers it) and `close` (the caller closes it).
    enum class loop_step { done, to_worker, close };
    loop_step loop_serve();
    // The answer to a request loop_serve meant for a worker whose queue had
    // no room, as the loop gives it: without a compressed form to make.
    loop_step loop_serve_refused();

    // Parses what has been received and, for a complete request, resolves
    // its target; then builds the response for the result.
    HTTP_CODE process_read();
    bool process_write(HTTP_CODE ret) { return build_response(ret, true); }

    void unmap();

    const char* GetIP() const;
    uint16_t GetPort() const;
    int GetFd() const { return m_fd; }
    const sockaddr_in& GetPeer() const { return m_peer; }

    // What the record holds, read-only: the received bytes, the request
    // parsed from them, the file's path (empty when there is none) and
    // status, the response. A site record between requests, which holds no
    // request block, shows an empty one.
    const char* GetInput() const { return m_block.view().m_inbuf; }
    const request_parser& GetRequest() const { return m_block.view().m_request; }
    const char* GetPath() const { return m_path.get(); }
    const struct stat& GetStat() const { return m_block.view().m_stat; }
    const response_head& GetHead() const { return m_block.view().m_head; }
    const response_vector& GetVector() const { return m_block.view().m_out; }
    // Whether the record holds a request block (the default build's always).
    bool HoldsRequestBlock() const { return m_block.held(); }

    // Whether the record is an open client that `loop` accepted. Loops
    // share the table, so a number one loop's tables still name (a stale
    // timer after a worker's close) may be another loop's client by now: a
    // loop asks this before it reads anything else of the record.
    bool accepted_by(const loop_context* loop) const {
        return m_context.load(std::memory_order_acquire) == loop;
    }

    // Site build, loop: the connection has been answered and waits for its
    // next request, of which nothing has come or is in flight. A client
    // just accepted, its first request still to come, is not one.
    bool between_requests() const {
        return m_answered && m_in_len == 0 && m_block.view().m_out.m_pending == 0 &&
               m_drain_room == 0;
    }
    // Site build, loop: ends a connection between requests with a FIN and
    // reads away what the client still sends until it closes; a close()
    // would reset a request already on its way, and the client would see a
    // failure instead of the end of a kept-alive connection. False when the
    // client has closed already: the caller closes the record.
    bool end_between_requests();

    fd_number m_fd;
    // The loop that accepted the client, null once it is closed (and in
    // zero-filled memory). Atomic because another loop may ask whose it is
    // while this one takes it.
    std::atomic<loop_context*> m_context;
    // Bytes received into the input buffer; 0 before a request's first byte.
    int32_t m_in_len;
    // Set when a reset kept a pipelined request's first bytes behind the
    // answered one: the loop's next read goes on with a request it has not
    // timed yet, though the buffer is not empty.
    bool m_carried_request;
    char* m_map;
    // The cache's entry that m_map belongs to while the response holds it;
    // null when m_map is this record's own mapping.
    map_entry* m_map_entry;
    // The site build's precompressed sibling of the file, when the response
    // sends it: its mapping, held as m_map is, and its size.
    char* m_sibling_map;
    map_entry* m_sibling_entry;
    off_t m_sibling_size;

    // The hand-back from a worker to the loop thread, in one pair. The kernel
    // orders a worker's re-arm (or close) before the event (or the re-accept
    // of the number) that the loop then sees, but no tool can see the kernel:
    // the release in worker_hand_back, paired with the acquire in
    // loop_take_back, makes the same order visible to ThreadSanitizer, and
    // costs a plain store and load on x86.
    //
    // Loop: before it touches a record that a worker may have handed back
    // (an event of its descriptor, a re-accept of its number).
    void loop_take_back() const { (void)m_handoff.load(std::memory_order_acquire); }
    // Loop: the record is about to be queued for a worker.
    void loop_hand_to_worker() { m_worker_holds.fetch_add(1, std::memory_order_relaxed); }

    // How many hand-offs to a worker have not yet been handed back: the loop
    // raises it before queueing the record, process() lowers it after its
    // last touch. Never reset by init, because a worker's lowering may land
    // after the record was given to the next client.
    std::atomic<int> m_worker_holds;

    // Gives `loop` the profile its records answer by. The record's buffers
    // are sized for the build's own, so a profile that needs more stops the
    // process before any client is served.
    static void use_profile(loop_context& loop, const http_profile& profile);
    // The profile of the record's loop; a record that no loop holds (a
    // test's, or one just closed) answers by the build's own.
    const http_profile& profile() const {
        const loop_context* owner = m_context.load(std::memory_order_relaxed);
        return owner != nullptr ? *owner->profile : built_in_profile();
    }

  private:
    // The open client's loop; only the loop thread and the worker holding
    // the record read it, so the load need not order anything.
    loop_context& loop() const { return *m_context.load(std::memory_order_relaxed); }
    HTTP_CODE do_request();
    // init(), keeping the `keep` bytes at `from` as the start of the next
    // request; the input buffer is cleared up to `dirty` bytes.
    void reset_keeping(int32_t from, int32_t keep, size_t dirty);
    // The site build, once a response is out (on the loop thread, or on the
    // worker that sent it): logs it, then ends the connection, waits for
    // more input (the caller re-arms), or has the response to a request
    // already received ready to send.
    enum class next_step { close, wait, send };
    next_step site_next_request(bool on_worker);
    // process_write; a compressed form is made only `on_worker`, the loop
    // thread sending the bytes as they are where none is made yet, unless
    // `to_worker` is given: then an answer that a worker would give a form
    // is not built, and false comes back with `*to_worker` set.
    bool build_response(HTTP_CODE ret, bool on_worker, bool* to_worker = nullptr);
    // The site build: what the answer offers besides the file's bytes, the
    // charset verdict and a compressed form (a sibling, or one made from
    // the mapping), for a file about to be answered with 200.
    // `sibling_st` receives a sibling's status, which the answer points to.
    // Off a worker, true (and no form offered) when a worker would make one.
    bool site_offer(site_answer* answer, struct stat* sibling_st, bool on_worker);
    // site_offer's precompressed sibling, for the first of `codings` that
    // has one: held in the record and offered in `answer`; false when none
    // is (a file the cache keeps remembers that for a moment).
    bool site_take_sibling(const accepted_codings& codings, bool kept, site_answer* answer,
                           struct stat* sibling_st);
    // The site build's access line of the response built last, unless it
    // was written already.
    void log_response();
    // Site build: reads away what a client sends after an answer that ends
    // the connection (on the loop's reads, and once on whoever sent the
    // answer); false once the client closed or sent more than the room.
    bool drain_read();

    // Worker: re-arms the descriptor for `ev` as its very last touch.
    void worker_hand_back(int ev);
    // Worker, site build: sends the response just built, then hands the
    // record back for the next request, for the rest of the response, or
    // closes it.
    void worker_send();
    // Site build, on the worker or the loop thread: sends the response just
    // built and re-arms the record for the next request or for the rest of
    // the response (on a worker, as its hand-back). False, nothing
    // re-armed, when the connection is to be closed.
    bool send_response(bool on_worker);

    // The release itself, also made by a worker's close just before the
    // number is closed.
    void handoff_release() {
        m_handoff.store(m_handoff.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    // Only for the pair above; its value means nothing.
    std::atomic<uint32_t> m_handoff;

    sockaddr_in m_peer;
    record_path m_path;
    // The input bytes, the parser, the file's status and the response.
    record_block m_block;
    // When the request's first byte was received (monotonic microseconds),
    // for the site build's access line.
    int64_t m_request_began;
    // The site build, after an answer that ends the connection: how many
    // more bytes of the client's are read away and dropped until it closes,
    // so that the close does not reset the connection and take the answer
    // with it. 0 while the connection is not ending that way, -1 once the
    // room is used up.
    int32_t m_drain_room;
    // A response was built whose access line is still to be written.
    bool m_log_due;
    // The site build: an answer has gone out on this connection (see
    // between_requests). False in zero-filled memory too.
    bool m_answered;
    // The site build: the loop parsed the request and handed it on; the
    // worker's process() resolves it afresh, into a path of its own thread.
    bool m_prepared;
};

#endif  // HTTP_HTTPCONN_H
