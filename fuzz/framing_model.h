// A plain model of HTTP/1.1 request framing, for the site build's fuzz
// targets: where each request of a pipeline ends, and whether the
// connection may go on behind it. Written from the protocol's rules with
// string searches, sharing nothing with the server's parser, so that a
// disagreement is a finding and not an echo.
//
// It knows framing only: a request's head runs to the first CR LF CR LF, its
// body is Content-Length bytes, except behind Expect: 100-continue on
// HTTP/1.1, where the request ends with its head and nothing after it is a
// request. Which requests the server refuses (a bad method, target or
// header value) is the server's policy; the model only says which ones it
// must not carry on behind, which ones it must refuse, and where those it
// may carry on behind end.
#ifndef FUZZ_FRAMING_MODEL_H
#define FUZZ_FRAMING_MODEL_H

#include <cstddef>
#include <string>
#include <vector>

namespace fuzz {

// Whether a request lets the connection persist, from its version (read
// without regard to case, as the server reads it) and its Connection
// header; unknown for a version other than HTTP/1.0 and 1.1.
enum class Persistence { keep, close, unknown };

struct ModelRequest {
    // Offsets into the whole pipeline: where the request line starts (any
    // empty lines before it skipped), where the head ends (behind its
    // CR LF CR LF) and where the body ends.
    size_t begin = 0;
    size_t head_end = 0;
    size_t end = 0;
    bool head_complete = false;
    bool complete = false;
    std::string method;
    Persistence persistence = Persistence::unknown;
    // A head whose framing is not plain: a Transfer-Encoding, a Content-Length
    // that is not one decimal (or two that differ), a line that is no
    // `name: value` field, a CR or LF outside a line end. Nothing behind it
    // can be framed, so the server must not go on after it.
    bool unframed = false;
    // A body longer than the server reads (413, then the close).
    bool body_too_large = false;
    // HTTP/1.1 with no Host or with more than one: refused, then the close.
    bool host_not_single = false;
    // HTTP/1.1, Expect: 100-continue and a body: the request ends with its
    // head, which is all the answer depends on, and the connection ends
    // behind that answer. Whatever follows (the body sent anyway, or
    // nothing) is never read as a request.
    bool expects_continue = false;

    // The connection must end after this request's answer, or before it.
    bool must_close() const {
        return unframed || body_too_large || host_not_single || expects_continue ||
               persistence == Persistence::close;
    }
};

struct ModelPipeline {
    // Every request whose head began, in order; the last may be incomplete.
    // Nothing is listed behind a request the model cannot frame, nor behind
    // one that expects a 100 (Continue).
    std::vector<ModelRequest> requests;
    // Bytes behind the last complete request that start no request the
    // model sees (a lone empty line, a head cut short); a server may refuse
    // them as a malformed request, and close.
    bool leftover = false;
    size_t complete_count() const;
};

// The bytes of the largest body the server reads and drops.
inline constexpr size_t MODEL_BODY_LIMIT = 1 << 20;

ModelPipeline frame_requests(const std::string& bytes);

}  // namespace fuzz

#endif  // FUZZ_FRAMING_MODEL_H
