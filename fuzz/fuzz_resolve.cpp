// Path resolution against the model of the document root: the cut to the
// path buffer, ".." segments, folders on the way and at the end, links,
// others' bits, and what is mapped for a file that may be served.
//
// The input is a request line (its target is taken) or a bare target.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/doc_tree.h"
#include "http/resolve.h"

namespace {

int status_of(HTTP_CODE code) {
    switch (code) {
        case REQUEST_MALFORMED:
            return 400;
        case RESOURCE_DENIED:
            return 403;
        case RESOURCE_MISSING:
            return 404;
        case RESOURCE_MAPPED:
            return 200;
        case SERVER_FAULT:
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
    const std::string target = fuzz::target_of(data, size);
    char path[RESOLVE_PATH_SIZE] = {};
    resolved found{};
    const int got =
        status_of(resolve(fuzz::target_loop().doc_root, target.c_str(), path, nullptr, &found));
    const fuzz::Node* served = nullptr;
    const int want = fuzz::expected_status(target.c_str(), &served);
    if (got != want) disagree(target, got, want, "status");
    if (want == 200) {
        const std::string& content = served->content;
        if (found.st.st_size != static_cast<off_t>(content.size())) {
            disagree(target, got, want, "size");
        }
        if (content.empty() ? found.map != nullptr
                            : found.map == nullptr ||
                                  std::memcmp(found.map, content.data(), content.size()) != 0) {
            disagree(target, got, want, "mapped bytes");
        }
    } else if (found.map != nullptr) {
        disagree(target, got, want, "a refused file stays mapped");
    }
    release_mapping(found.map, found.entry, found.st.st_size);
    return 0;
}
