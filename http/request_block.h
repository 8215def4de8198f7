// What a connection needs only while a request is in flight: the bytes
// received, the parser over them, the status of the file found and the
// response being sent. The site build takes a block from a pool at a
// request's first byte and gives it back once the answer is out and nothing
// of the next request has come, so a kept-alive connection waiting for its
// next request holds none; the default build keeps one inside each record.
//
// The pool is entered by every thread that touches records: the loop thread
// takes a block when bytes arrive, and whichever thread sends an answer's
// last byte or closes the client (the loop, or a worker) gives it back.
#ifndef HTTP_REQUEST_BLOCK_H
#define HTTP_REQUEST_BLOCK_H

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "http/request_parser.h"
#include "http/resolve.h"
#include "http/response.h"

// A plain record like the connection's own parts, with no default values:
// clear() gives the fields besides the input bytes their value, and those
// bytes are zero behind what was received, which their user keeps so.
struct request_block {
    request_parser m_request;
    response_head m_head;
    struct stat m_stat;
    // What the site build's answer needs of the resolution besides.
    site_resolution m_site;
    response_vector m_out;
    // Last, so that a short request touches only the block's first page.
    char m_inbuf[REQUEST_BUF_SIZE];

    void clear();
    // A cleared block with no bytes, for a look at a record that holds none.
    static const request_block& empty();
};

// Where the pool gets a new block's memory: a mapping of `bytes` zeros
// (the pool unmaps it), or null when there is none. Tests swap in a source that fails on purpose;
// the server never changes it.
using block_source = void* (*)(size_t bytes);
extern std::atomic<block_source> request_block_source;

// Blocks in the state clear() and zeroed input leave them. It keeps up to
// `keep_free` given-back blocks for reuse and returns the memory of any
// beyond that to the system at once, so a burst of requests leaves no more
// behind than that.
//
// One list under one lock, not a list per thread: a block is taken on the
// thread that reads and given back on whichever sends the last byte (a
// worker, for an answer that makes a compressed form), so lists per thread
// would fill on one side and run dry on the other. The lock guards one push
// or pop of a pointer.
class request_pool {
  public:
    explicit request_pool(size_t keep_free);
    ~request_pool();
    request_pool(const request_pool&) = delete;
    request_pool& operator=(const request_pool&) = delete;

    // A cleared block with zeroed input, or null when no memory is left.
    request_block* take();
    // `block` must be cleared and its input zeroed again.
    void give_back(request_block* block);
    size_t free_blocks() const;

    // The pool of every record of the process. Never destroyed: a worker may
    // still give a block back while the process exits.
    static request_pool& shared();
    // Free blocks the shared pool keeps: as many as requests in flight under
    // a steady load of a hundred connections or so, each costing a page for
    // a short request.
    static constexpr size_t SHARED_KEEP_FREE = 128;

  private:
    mutable std::mutex lock_;
    // Reserved whole at construction: a push never allocates under the lock.
    std::vector<request_block*> free_;
    size_t keep_free_;
};

#endif  // HTTP_REQUEST_BLOCK_H
