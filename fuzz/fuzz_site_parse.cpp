// The site profile's request parser over a pipeline, without a socket: the
// bytes are appended to the parser's buffer whole, then a byte at a time,
// and after each complete request that keeps the connection the bytes
// behind it become the front of the buffer, as the record does. Fast, so
// it reaches far into the parser; the record's own target covers the rest.
//
// The oracle: both ways give the same steps (what each parse returned,
// where a completed request ended, whether it keeps the connection, its
// method); each completed request ends where the plain framing model says,
// has the method its request line names (case counts) and persists as the
// model says; none that the model cannot frame, none that expects a 100
// (Continue) is carried on behind; none on HTTP/1.1 without exactly one
// Host is completed; and while the parser refuses nothing, it completes
// every request the model finds complete. The parser's positions stay in
// order, and behind the received bytes the buffer holds zeros, after every
// step.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/framing_model.h"
#include "http/profile.h"
#include "http/request_parser.h"

namespace {

// Well inside the head limit, which the model does not know.
constexpr size_t INPUT_BYTES_MAX = 4096;

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "site parse: %s %s\n", what, detail.substr(0, 400).c_str());
    std::abort();
}

struct Step {
    HTTP_CODE code;
    size_t end;  // where a completed request ends in the pipeline
    bool keep_alive;
    HTTP_VERB verb;
    bool operator==(const Step& o) const {
        return code == o.code && end == o.end && keep_alive == o.keep_alive && verb == o.verb;
    }
};

// The buffer every call sees, as the record's: zero behind what was received.
char buf[SITE_REQUEST_BUF_SIZE];
request_parser parser;

void check_positions(int32_t in_len, int32_t high) {
    if (!(0 <= parser.m_line_begin && parser.m_line_begin <= parser.m_scan_pos &&
          parser.m_scan_pos <= in_len && in_len <= SITE_REQUEST_BUF_SIZE)) {
        fail("positions out of order");
    }
    for (int32_t i = in_len; i < high; ++i) {
        if (buf[i] != '\0') fail("a byte behind the received ones");
    }
}

// `chunk` bytes at a time, 0 for all at once.
std::vector<Step> run(const std::string& bytes, size_t chunk) {
    std::memset(buf, 0, sizeof buf);
    parser.reset();
    int32_t in_len = 0;
    int32_t high = 0;  // how far the buffer was ever written
    size_t fed = 0;
    std::vector<Step> steps;
    for (;;) {
        const HTTP_CODE code = parser.parse(site_profile(), buf, in_len);
        check_positions(in_len, high);
        if (code == REQUEST_INCOMPLETE) {
            if (fed == bytes.size()) return steps;
            const size_t n = chunk == 0 ? bytes.size() - fed : std::min(chunk, bytes.size() - fed);
            std::memcpy(buf + in_len, bytes.data() + fed, n);
            in_len += static_cast<int32_t>(n);
            high = std::max(high, in_len);
            fed += n;
            continue;
        }
        if (code != REQUEST_COMPLETE) {
            steps.push_back({code, 0, false, parser.m_verb});
            return steps;
        }
        // A dropped body leaves the buffer, so the buffer's end is where
        // the pipeline was fed to.
        const int32_t end = parser.m_request_end;
        if (end < 0 || end > in_len) fail("request end outside the buffer");
        steps.push_back(
            {code, fed - static_cast<size_t>(in_len - end), parser.m_keep_alive, parser.m_verb});
        if (!parser.m_keep_alive) return steps;
        const int32_t keep = in_len - end;
        std::memmove(buf, buf + end, static_cast<size_t>(keep));
        std::memset(buf + keep, 0, static_cast<size_t>(in_len - keep));
        in_len = keep;
        parser.reset();
    }
}

std::string describe(const std::vector<Step>& steps) {
    std::string s;
    for (const Step& st : steps) {
        s += "(" + std::to_string(st.code) + " " + std::to_string(st.end) + " " +
             std::to_string(st.keep_alive) + " " + std::to_string(st.verb) + ") ";
    }
    return s;
}

// Methods are case-sensitive: `get` is some other method.
HTTP_VERB expected_verb(const std::string& method) {
    if (method == "GET") return VERB_GET;
    if (method == "HEAD") return VERB_HEAD;
    return VERB_OTHER;
}

void check_against_model(const std::vector<Step>& steps, const fuzz::ModelPipeline& model) {
    for (size_t k = 0; k < steps.size(); ++k) {
        const Step& st = steps[k];
        if (st.code != REQUEST_COMPLETE) return;  // a refusal: the server's policy
        if (k >= model.requests.size() || !model.requests[k].complete) {
            fail("completed a request the model finds incomplete", describe(steps));
        }
        const fuzz::ModelRequest& m = model.requests[k];
        if (m.unframed || m.body_too_large) {
            if (st.keep_alive) fail("kept a connection it cannot frame", describe(steps));
            continue;
        }
        if (m.host_not_single) fail("completed a request without one Host", describe(steps));
        if (st.end != m.end) {
            fail("a request's end",
                 describe(steps) + "; the model ends it at " + std::to_string(m.end));
        }
        if (st.verb != expected_verb(m.method)) fail("the method", describe(steps));
        if (m.must_close()) {
            if (st.keep_alive) fail("kept a connection that must end", describe(steps));
        } else if (m.persistence != fuzz::Persistence::unknown &&
                   st.keep_alive != (m.persistence == fuzz::Persistence::keep)) {
            fail("persistence", describe(steps));
        }
    }
    if (!steps.empty() && !steps.back().keep_alive) return;
    if (steps.size() != model.complete_count()) {
        fail("left complete requests behind",
             describe(steps) + "; the model has " + std::to_string(model.complete_count()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The parser traces every line; printed, the trace would only slow the
    // runs down.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INPUT_BYTES_MAX) return -1;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::vector<Step> whole = run(bytes, 0);
    const std::vector<Step> bytewise = run(bytes, 1);
    if (!(whole == bytewise)) {
        fail("whole and byte by byte differ", describe(whole) + "vs " + describe(bytewise));
    }
    check_against_model(whole, fuzz::frame_requests(bytes));
    return 0;
}
