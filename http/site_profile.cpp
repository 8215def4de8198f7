// The site profile: what real sites need of a static server (HEAD, HTTP/1.0,
// folders, decoded targets, validators, ranges, coded forms, pipelining),
// from the units of its own that this file ties together.
#include "http/profile.h"

namespace {

class site final : public http_profile {
  public:
    const char* name() const override { return "site"; }

    int32_t buffer_size() const override { return SITE_REQUEST_BUF_SIZE; }
    HTTP_CODE parse(request_parser& parser, char* buf, int32_t& in_len) const override {
        return parser.parse_site(buf, in_len);
    }
    // Any method is read to its end, so that the connection may go on;
    // GET and HEAD are served.
    HTTP_CODE admit(const request_parser& request) const override {
        return request.m_verb == VERB_OTHER ? METHOD_NOT_ALLOWED : REQUEST_COMPLETE;
    }

    size_t path_size() const override { return SITE_PATH_SIZE; }
    HTTP_CODE resolve(const char* root, const char* target, char* path, map_cache* cache,
                      resolved* out, open_files* files) const override {
        return resolve_site(root, target, *reinterpret_cast<char(*)[SITE_PATH_SIZE]>(path), cache,
                            out, files);
    }

    int status_of(HTTP_CODE code, int resolved_status) const override {
        return site_status_of(code, resolved_status);
    }
    bool offers_forms() const override { return true; }
    bool build_response(HTTP_CODE, const request_parser& request, const site_answer& answer,
                        response_head& head, response_vector& out) const override {
        const site_request wanted{
            request.m_verb == VERB_HEAD, request.m_keep_alive, request.m_if_none_match,
            request.m_if_modified_since, request.m_range,      request.m_if_range};
        return build_site_response(answer, wanted, head, out);
    }

    // Each answer has its access line; the lines of every read and every
    // connection go below the default level.
    int chatter_level(int) const override { return 0; }
    bool watches_half_close() const override { return false; }
    // The requests that arrived before a client's half-close (a SHUT_WR
    // right behind its last request, as `nc -N` and many health checks
    // do) are answered; the next read, finding nothing more, closes.
    bool answers_before_eof() const override { return true; }
    bool keeps_access_log() const override { return true; }
    bool closes_when_full() const override { return false; }
    // The socket is most often writable at once: sending on the worker
    // saves the loop a writability event, a re-arm and a second crossing
    // of threads.
    bool sends_on_worker() const override { return true; }
    bool pipelines() const override { return true; }
    bool logs_stop() const override { return true; }
    bool wheel_timers() const override { return true; }
    bool stops_at_short_read() const override { return true; }
    bool completes_on_loop() const override { return true; }
};

}  // namespace

const http_profile& site_profile() {
    static const site profile;
    return profile;
}
