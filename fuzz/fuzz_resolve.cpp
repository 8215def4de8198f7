// Path resolution against the model of the document root: the cut to the
// path buffer, ".." segments, folders on the way and at the end, links,
// others' bits, and what is mapped for a file that may be served.
//
// The input is a request line (its target is taken) or a bare target.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/doc_tree.h"
#include "http/httpconn.h"

namespace {

int status_of(http_conn::HTTP_CODE code) {
    switch (code) {
        case http_conn::REQUEST_MALFORMED:
            return 400;
        case http_conn::RESOURCE_DENIED:
            return 403;
        case http_conn::RESOURCE_MISSING:
            return 404;
        case http_conn::RESOURCE_MAPPED:
            return 200;
        case http_conn::SERVER_FAULT:
            return 500;
        default:
            return -static_cast<int>(code);
    }
}

[[noreturn]] void disagree(const std::string& target, int got, int want, const char* what) {
    std::fprintf(stderr, "resolve: target '%s': server %d, model %d: %s\n", target.c_str(), got,
                 want, what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_target();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static http_conn conn;
    std::string target = fuzz::target_of(data, size);
    conn.init();
    conn.m_target = target.data();
    const int got = status_of(conn.do_request());
    const fuzz::Node* served = nullptr;
    const int want = fuzz::expected_status(target.c_str(), &served);
    if (got != want) disagree(target, got, want, "status");
    if (want == 200) {
        const std::string& content = served->content;
        if (conn.m_stat.st_size != static_cast<off_t>(content.size())) {
            disagree(target, got, want, "size");
        }
        if (content.empty() ? conn.m_map != nullptr
                            : conn.m_map == nullptr ||
                                  std::memcmp(conn.m_map, content.data(), content.size()) != 0) {
            disagree(target, got, want, "mapped bytes");
        }
    } else if (conn.m_map != nullptr) {
        disagree(target, got, want, "a refused file stays mapped");
    }
    conn.unmap();
    return 0;
}
