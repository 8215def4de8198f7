// One client connection: its socket, the request bytes and their parse
// state, the mapped file that answers it and the response being sent.
//
// Records carry no lock. The loop thread runs init, read, write and most
// closes; one worker at a time runs process. The one-shot epoll registration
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

#include "http/map_cache.h"

// The directory files are served from, without a trailing slash; fixed when
// the server is built. Only read while the server runs.
extern const char* doc_root;

extern const char* ok_200_title;
extern const char* error_400_title;
extern const char* error_400_form;
extern const char* error_403_title;
extern const char* error_403_form;
extern const char* error_404_title;
extern const char* error_404_form;
extern const char* error_500_title;
extern const char* error_500_form;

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

class http_conn {
  public:
    static constexpr int INBUF_SIZE = 2048;
    static constexpr int OUTBUF_SIZE = 1024;
    static constexpr int PATH_SIZE = 200;

    enum PARSE_STAGE : int32_t { STAGE_REQUEST_LINE = 0, STAGE_HEADERS = 1, STAGE_BODY = 2 };
    enum HTTP_VERB : int32_t { VERB_GET = 0 };
    enum HTTP_CODE : int32_t {
        REQUEST_INCOMPLETE = 0,
        REQUEST_COMPLETE = 1,
        REQUEST_MALFORMED = 2,
        RESOURCE_MISSING = 3,
        RESOURCE_DENIED = 4,
        RESOURCE_MAPPED = 5,
        SERVER_FAULT = 6
    };
    enum SCAN_RESULT : int32_t { SCAN_COMPLETE = 0, SCAN_MALFORMED = 1, SCAN_PARTIAL = 2 };

    // A closed record without a mapping or a hold; everything else gets its
    // value from init(int, const sockaddr_in&).
    http_conn() : m_map(nullptr), m_map_entry(nullptr), m_worker_holds(0), m_handoff(0) {
        m_fd = -1;
    }
    // The same record in zero-filled memory, where all of that is already
    // in place as zero bytes: nothing is written, so a table of records
    // costs memory only for the descriptors that are used.
    struct in_zeroed_memory {};
    explicit http_conn(in_zeroed_memory) {}

    void init(int sockfd, const sockaddr_in& addr);
    void init();
    void close_con();

    bool read();
    bool write();
    void process();

    void unmap();

    const char* GetIP() const;
    uint16_t GetPort() const;
    int GetFd() const { return m_fd; }

    HTTP_CODE process_read();
    bool process_write(HTTP_CODE ret);

    SCAN_RESULT parse_line();
    char* get_line() { return m_inbuf + m_line_begin; }
    HTTP_CODE parse_request_line(char* text);
    HTTP_CODE parse_headers(char* text);
    HTTP_CODE parse_content(char* text);
    HTTP_CODE do_request();
    bool others_may_pass_folders(size_t root_len);

    bool add_response(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void add_status_line(int status, const char* title);
    void add_headers(int64_t content_len);
    void add_content_length(int64_t content_len);
    void add_content_type();
    void add_linger();
    void add_blank_line();
    bool add_content(const char* content);

    fd_number m_fd;
    sockaddr_in m_peer;
    char m_inbuf[INBUF_SIZE];
    int32_t m_in_len;
    int32_t m_scan_pos;
    int32_t m_line_begin;
    PARSE_STAGE m_stage;
    HTTP_VERB m_verb;
    char m_path[PATH_SIZE];
    char* m_target;
    char* m_proto;
    char* m_host_field;
    int32_t m_body_len;
    bool m_keep_alive;
    char m_outbuf[OUTBUF_SIZE];
    int32_t m_out_len;
    char* m_map;
    // The cache's entry that m_map belongs to while the response holds it;
    // null when m_map is this record's own mapping.
    map_entry* m_map_entry;
    struct stat m_stat;
    iovec m_vec[2];
    int32_t m_vec_count;
    // 64 bits, so that files of 2 GiB and more are sent whole.
    int64_t m_pending;
    int64_t m_sent;

    // The hand-back from a worker to the loop thread, in one pair. The kernel
    // orders a worker's re-arm (or close) before the event (or the re-accept
    // of the number) that the loop then sees, but no tool can see the kernel:
    // the release in worker_hand_back, paired with the acquire in
    // loop_take_back, makes the same order visible to ThreadSanitizer, and
    // costs a plain store and load on x86.
    //
    // Worker: re-arms the descriptor for `ev` as its very last touch.
    void worker_hand_back(int ev);
    // Loop: before it touches a record that a worker may have handed back
    // (an event of its descriptor, a re-accept of its number).
    void loop_take_back() const { (void)m_handoff.load(std::memory_order_acquire); }
    // The release itself, also made by a worker's close just before the
    // number is closed.
    void handoff_release() {
        m_handoff.store(m_handoff.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    // How many hand-offs to a worker have not yet been handed back: the loop
    // raises it before queueing the record, process() lowers it after its
    // last touch. Never reset by init, because a worker's lowering may land
    // after the record was given to the next client.
    std::atomic<int> m_worker_holds;
    // Only for the pair above; its value means nothing.
    std::atomic<uint32_t> m_handoff;

    static int m_epollfd;
    static std::atomic<int> m_user_count;
    // Where files are mapped from; null maps every file for its response
    // alone. The server sets it once before the first client.
    static map_cache* m_map_cache;
};

#endif  // HTTP_HTTPCONN_H
