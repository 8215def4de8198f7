// The site build's target decoding and resolution against models written
// the slow, plain way. Decoding: split first, decode whole strings, then
// judge code points; a verdict that differs aborts, and so does, for an
// accepted target, a decoded path, a raw path's length or a query that
// differs. Resolution: the fuzz tree's own model of the default rules,
// asked about the decoded path, with the site's folders on top (an index
// behind a slash, a redirect without one); the status and the served bytes
// must agree.
//
// The input is a request line (its target is taken) or a bare target; the
// room of the path buffer varies with the input so that the length limit
// is met at every place.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/doc_tree.h"
#include "http/resolve.h"
#include "http/response.h"
#include "http/target_decode.h"

namespace {

struct model_result {
    target_verdict verdict;
    std::string path;
    size_t raw_path_length;
    bool has_query;
    std::string query;
};

bool hex(char c, int* v) {
    const size_t at = std::string("0123456789abcdefABCDEF").find(c);
    if (c == '\0' || at == std::string::npos) return false;
    *v = static_cast<int>(at < 16 ? at : at - 6);
    return true;
}

// Code points, each from its shortest form only, none a surrogate, none past
// U+10FFFF.
bool valid_utf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        unsigned long cp = n == 1 ? b : b & (0x7f >> n);
        for (size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3f);
        }
        static const unsigned long shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < shortest[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += n;
    }
    return true;
}

model_result model(const std::string& target, size_t room) {
    model_result r{target_verdict::ok, "", 0, false, ""};
    const size_t cut = target.find_first_of("?#");
    const std::string raw = target.substr(0, cut);
    r.raw_path_length = raw.size();
    if (cut != std::string::npos && target[cut] == '?') {
        r.has_query = true;
        r.query = target.substr(cut, target.find('#', cut) - cut);
    }
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            r.path += raw[i];
            continue;
        }
        int high = 0;
        int low = 0;
        if (i + 2 >= raw.size() || !hex(raw[i + 1], &high) || !hex(raw[i + 2], &low)) {
            r.verdict = target_verdict::malformed;
            return r;
        }
        r.path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    for (unsigned char c : target) {
        if (c < 0x20 || c == 0x7f) r.verdict = target_verdict::malformed;
    }
    for (unsigned char c : r.path) {
        if (c < 0x20 || c == 0x7f) r.verdict = target_verdict::malformed;
    }
    if (r.verdict == target_verdict::ok && !valid_utf8(r.path))
        r.verdict = target_verdict::malformed;
    if (r.verdict != target_verdict::ok) return r;
    if (r.path.size() + 1 > room) {
        r.verdict = target_verdict::too_long;
        return r;
    }
    std::string segment;
    for (size_t i = 0; i <= r.path.size(); ++i) {
        if (i == r.path.size() || r.path[i] == '/' || r.path[i] == '\\') {
            if (segment == "..") r.verdict = target_verdict::outside_root;
            segment.clear();
        } else {
            segment += r.path[i];
        }
    }
    return r;
}

const char* name_of(target_verdict v) {
    switch (v) {
        case target_verdict::ok:
            return "ok";
        case target_verdict::malformed:
            return "malformed";
        case target_verdict::outside_root:
            return "outside_root";
        case target_verdict::too_long:
            return "too_long";
    }
    return "?";
}

[[noreturn]] void disagree(const std::string& target, const char* what, target_verdict got,
                           target_verdict want) {
    std::fprintf(stderr, "site target: '%s': %s (decoder %s, model %s)\n", target.c_str(), what,
                 name_of(got), name_of(want));
    std::abort();
}

[[noreturn]] void disagree(const std::string& target, const char* what, int got, int want) {
    std::fprintf(stderr, "site target: '%s': %s (server %d, model %d)\n", target.c_str(), what, got,
                 want);
    std::abort();
}

size_t longest_name(const std::string& path) {
    size_t longest = 0;
    size_t begin = 0;
    for (;;) {
        const size_t end = path.find('/', begin);
        const size_t length = (end == std::string::npos ? path.size() : end) - begin;
        longest = std::max(longest, length);
        if (end == std::string::npos) return longest;
        begin = end + 1;
    }
}

// The site's answer for a decoded path that fits, from the default rules'
// answer for it and for the folder's index.
int site_model_status(const std::string& path, size_t root_len, const fuzz::Node** served) {
    const int plain = fuzz::expected_status(path.c_str(), served, SITE_PATH_SIZE);
    if (plain != 400) return plain;
    // A folder others may read: without its slash it is redirected.
    *served = nullptr;
    const bool with_slash =
        path.back() == '/' || (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0);
    if (!with_slash) return 301;
    const std::string index = path.substr(0, path.rfind('/') + 1) + "index.html";
    if (root_len + index.size() + 1 > SITE_PATH_SIZE) return 414;
    const int of_index = fuzz::expected_status(index.c_str(), served, SITE_PATH_SIZE);
    // No index, or one that is no file: the folder is refused.
    if (of_index == 404 || of_index == 400) return 403;
    return of_index;
}

void check_resolution(const std::string& target, const model_result& decoded) {
    const size_t root_len = std::strlen(fuzz::target_loop().doc_root);
    const fuzz::Node* served = nullptr;
    int want = 0;
    if (decoded.verdict == target_verdict::malformed) {
        want = 400;
    } else if (decoded.path.size() + 1 > SITE_PATH_SIZE - root_len ||
               longest_name(decoded.path) > NAME_MAX) {
        want = 414;
    } else if (decoded.verdict == target_verdict::outside_root) {
        want = 403;
    } else {
        want = site_model_status(decoded.path, root_len, &served);
    }
    char path[SITE_PATH_SIZE];
    resolved found{};
    const HTTP_CODE code =
        resolve_site(fuzz::target_loop().doc_root, target.c_str(), path, nullptr, &found);
    const int got = site_status_of(code, found.site.status);
    if (got != want) disagree(target, "status", got, want);
    if (want == 200) {
        const std::string& content = served->content;
        if (found.st.st_size != static_cast<off_t>(content.size())) {
            disagree(target, "size", got, want);
        }
        if (content.empty() ? found.map != nullptr
                            : found.map == nullptr ||
                                  std::memcmp(found.map, content.data(), content.size()) != 0) {
            disagree(target, "mapped bytes", got, want);
        }
    } else if (found.map != nullptr) {
        disagree(target, "a refused file stays mapped", got, want);
    }
    release_mapping(found.map, found.entry, found.st.st_size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_target();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string target = fuzz::target_of(data, size);
    // 1 to 200 bytes of room: short targets meet the limit at every place.
    fuzz::Cuts cuts(data, size);
    const size_t room = cuts.next(200);
    std::vector<char> out(room + 1, '\x5a');
    const decoded_target got = decode_target(target.c_str(), out.data(), room);
    const model_result want = model(target, room);
    if (out[room] != '\x5a') disagree(target, "wrote past its room", got.verdict, want.verdict);
    if (got.verdict != want.verdict) disagree(target, "verdict", got.verdict, want.verdict);
    check_resolution(target,
                     model(target, SITE_PATH_SIZE - std::strlen(fuzz::target_loop().doc_root)));
    if (got.verdict != target_verdict::ok) return 0;
    if (got.raw_path_length != want.raw_path_length) {
        disagree(target, "raw path length", got.verdict, want.verdict);
    }
    if ((got.query != nullptr) != want.has_query ||
        (got.query != nullptr && std::string(got.query, got.query_length) != want.query)) {
        disagree(target, "query", got.verdict, want.verdict);
    }
    if (got.length != want.path.size() ||
        std::memcmp(out.data(), want.path.data(), got.length) != 0 || out[got.length] != '\0') {
        disagree(target, "decoded path", got.verdict, want.verdict);
    }
    return 0;
}
