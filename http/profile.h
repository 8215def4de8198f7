// The two ways this server answers, behind one face: the design profile, a
// small fixed HTTP/1.1 subset whose bytes never change, and the site
// profile, which serves real sites to browsers. One of them is chosen when
// the server starts and never changes while it runs; the build only picks
// the one a server starts with (built_in_profile).
//
// A profile holds no state: every thread may call it at any time. Where the
// two differ in substance (parsing, resolution, the answer) each has its
// own implementation (http/design_profile.cpp, http/site_profile.cpp);
// where they differ by a value, the value is asked for here.
#ifndef HTTP_PROFILE_H
#define HTTP_PROFILE_H

#include <cstddef>
#include <cstdint>

#include "http/map_cache.h"
#include "http/request_parser.h"
#include "http/resolve.h"
#include "http/response.h"

class http_profile {
  public:
    // "design" or "site".
    virtual const char* name() const = 0;

    // Parsing. The receive buffer holds buffer_size() bytes; the parser
    // steps of the profile run over it (see request_parser::parse).
    virtual int32_t buffer_size() const = 0;
    virtual HTTP_CODE parse(request_parser& parser, char* buf, int32_t& in_len) const = 0;
    // A complete request the profile still refuses, read to its end so
    // that the connection may go on: REQUEST_COMPLETE when it is served.
    virtual HTTP_CODE admit(const request_parser& request) const = 0;

    // Resolution of `target` under `root` into `path`, which holds
    // path_size() bytes (see resolve and resolve_site); `files` are the
    // loop's open files, which only the site profile keeps (null: none).
    virtual size_t path_size() const = 0;
    virtual HTTP_CODE resolve(const char* root, const char* target, char* path, map_cache* cache,
                              resolved* out, open_files* files) const = 0;

    // The answer. status_of gives the status the answer will have for the
    // parse's or the resolution's code (0 when there is no answer);
    // offers_forms says whether the caller looks for a file's charset and
    // coded forms (site_answer's offers) before an answer of 200.
    virtual int status_of(HTTP_CODE code, int resolved_status) const = 0;
    virtual bool offers_forms() const = 0;
    // The head of the answer to `request` and what follows it; `answer`
    // holds its status (status_of), the file and the offers. False when
    // there is no answer for the code, or it did not fit.
    virtual bool build_response(HTTP_CODE code, const request_parser& request,
                                const site_answer& answer, response_head& head,
                                response_vector& out) const = 0;

    // The small differences. The log level of a line about a client's
    // coming, going or reading, for the design's `level` (the site profile
    // logs each answer in an access line, and sends the rest to debug).
    virtual int chatter_level(int level) const = 0;
    // Whether a client's registration asks for its half-close (EPOLLRDHUP):
    // the design profile closes on it; the site profile reads on to the end.
    virtual bool watches_half_close() const = 0;
    // Whether requests read together with the client's end of stream are
    // answered before the close.
    virtual bool answers_before_eof() const = 0;
    // Whether the answers are written to an access log of their own.
    virtual bool keeps_access_log() const = 0;
    // Whether a full receive buffer ends the connection (the design's: a
    // request that does not fit is never answered); otherwise what does
    // not fit waits in the socket until the parser makes room or refuses.
    virtual bool closes_when_full() const = 0;
    // Whether the worker that built an answer sends it at once, instead of
    // handing the record back to the loop for a writability event.
    virtual bool sends_on_worker() const = 0;
    // Whether requests pipelined behind an answered one are answered in
    // order, and a connection that ends is ended with a FIN and read away;
    // the design profile discards them with the answered request.
    virtual bool pipelines() const = 0;
    // Whether a stop by signal is logged once the workers have ended (the
    // design's log has no such line).
    virtual bool logs_stop() const = 0;
    // Whether the loop keeps its timers in a wheel, at the same cost per
    // event however many clients wait, instead of the design's sorted list.
    virtual bool wheel_timers() const = 0;
    // Whether a read that got fewer bytes than there was room for ends
    // there, without a call to hear EAGAIN (the design's log records that
    // call's end).
    virtual bool stops_at_short_read() const = 0;
    // Whether the loop completes a readable request itself (parse, resolve,
    // answer), instead of handing every request to a worker.
    virtual bool completes_on_loop() const = 0;

  protected:
    ~http_profile() = default;
};

// The two profiles; each lives as long as the process.
const http_profile& design_profile();
const http_profile& site_profile();
// The profile this build's server starts with (-DSITE=ON: the site's).
const http_profile& built_in_profile();
// `chosen`, or the build's own when nothing was chosen.
inline const http_profile& profile_or_built_in(const http_profile* chosen) {
    return chosen != nullptr ? *chosen : built_in_profile();
}

#endif  // HTTP_PROFILE_H
