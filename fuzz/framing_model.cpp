// The framing model: one pass over the pipeline with find() and substr(),
// a request at a time, the slow and obvious way.
#include "fuzz/framing_model.h"

#include <algorithm>
#include <cctype>

namespace fuzz {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s) {
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool is_token(const std::string& s) {
    static const std::string extra = "!#$%&'*+-.^_`|~";
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (!std::isalnum(c) && extra.find(static_cast<char>(c)) == std::string::npos) {
            return false;
        }
    }
    return true;
}

bool all_digits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// The comma-separated tokens of a header value, lower-cased.
std::vector<std::string> tokens(const std::string& value) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t comma = value.find(',', at);
        out.push_back(
            lower(trim(value.substr(at, comma == std::string::npos ? comma : comma - at))));
        if (comma == std::string::npos) return out;
        at = comma + 1;
    }
}

// Reads one head (request line and fields, without the final CR LF CR LF)
// into `r`; returns the body's length, or -1 when it cannot be known.
long long read_head(const std::string& head, ModelRequest& r) {
    std::vector<std::string> lines;
    for (size_t at = 0;;) {
        const size_t end = head.find("\r\n", at);
        lines.push_back(head.substr(at, end == std::string::npos ? end : end - at));
        if (end == std::string::npos) break;
        at = end + 2;
    }
    for (const std::string& line : lines) {
        if (line.find_first_of("\r\n") != std::string::npos) r.unframed = true;
    }
    // The parts of the request line lie between spaces or tabs; the
    // version is the last of at least three.
    const std::string& request_line = lines[0];
    const size_t first_space = request_line.find_first_of(" \t");
    const size_t last_space = request_line.find_last_of(" \t");
    r.method = request_line.substr(0, first_space);
    const std::string version = first_space != std::string::npos && last_space > first_space
                                    ? lower(request_line.substr(last_space + 1))
                                    : "";
    const bool http11 = version == "http/1.1";

    bool asked_close = false;
    bool asked_keep_alive = false;
    bool has_length = false;
    long long length = 0;
    bool expect_continue = false;
    int hosts = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        const size_t colon = lines[i].find(':');
        const std::string name = lower(lines[i].substr(0, colon));
        if (colon == std::string::npos || !is_token(name)) {
            r.unframed = true;
            continue;
        }
        const std::string value = trim(lines[i].substr(colon + 1));
        if (name == "content-length") {
            if (!all_digits(value)) {
                r.unframed = true;
                continue;
            }
            // Past the limit the exact number no longer matters.
            const std::string digits =
                value.substr(std::min(value.find_first_not_of('0'), value.size() - 1));
            const long long n = digits.size() > 9 ? static_cast<long long>(MODEL_BODY_LIMIT) + 1
                                                  : std::stoll(digits);
            if (has_length && n != length) r.unframed = true;
            has_length = true;
            length = n;
        } else if (name == "transfer-encoding") {
            r.unframed = true;
        } else if (name == "connection") {
            for (const std::string& t : tokens(value)) {
                asked_close = asked_close || t == "close";
                asked_keep_alive = asked_keep_alive || t == "keep-alive";
            }
        } else if (name == "host") {
            ++hosts;
        } else if (name == "expect") {
            for (const std::string& t : tokens(value)) {
                expect_continue = expect_continue || t == "100-continue";
            }
        }
    }
    if (http11) {
        r.persistence = asked_close ? Persistence::close : Persistence::keep;
    } else if (version == "http/1.0") {
        r.persistence = asked_keep_alive && !asked_close ? Persistence::keep : Persistence::close;
    }
    r.body_too_large = length > static_cast<long long>(MODEL_BODY_LIMIT);
    r.host_not_single = http11 && hosts != 1;
    r.expects_continue = http11 && expect_continue && length > 0;
    return r.unframed ? -1 : length;
}

}  // namespace

size_t ModelPipeline::complete_count() const {
    return static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                             [](const ModelRequest& r) { return r.complete; }));
}

ModelPipeline frame_requests(const std::string& bytes) {
    ModelPipeline p;
    size_t at = 0;
    while (at < bytes.size()) {
        // A server should ignore empty lines before a request line.
        while (bytes.compare(at, 2, "\r\n") == 0) at += 2;
        const size_t head_end = bytes.find("\r\n\r\n", at);
        if (at == bytes.size() || head_end == std::string::npos) {
            p.leftover = true;
            if (at < bytes.size()) {
                ModelRequest cut;
                cut.begin = at;
                const size_t space = bytes.find_first_of(" \t", at);
                cut.method = bytes.substr(at, space == std::string::npos ? space : space - at);
                p.requests.push_back(cut);
            }
            return p;
        }
        ModelRequest r;
        r.begin = at;
        r.head_end = head_end + 4;
        r.head_complete = true;
        const long long length = read_head(bytes.substr(at, head_end - at), r);
        if (r.expects_continue && length >= 0 && !r.body_too_large) {
            // What follows is read away unparsed: no request, no leftover.
            r.end = r.head_end;
            r.complete = true;
            p.requests.push_back(r);
            return p;
        }
        if (length < 0 || r.body_too_large) {
            // Nothing behind it can be framed; it counts as received, for the
            // server must answer it (with its close) all the same.
            r.end = r.head_end;
            r.complete = true;
            p.requests.push_back(r);
            p.leftover = r.end < bytes.size();
            return p;
        }
        r.end = r.head_end + static_cast<size_t>(length);
        r.complete = r.end <= bytes.size();
        p.requests.push_back(r);
        if (!r.complete) return p;
        at = r.end;
    }
    return p;
}

}  // namespace fuzz
