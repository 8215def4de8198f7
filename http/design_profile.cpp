// The design profile: the fixed HTTP/1.1 subset, answered exactly as the
// server was designed to (GET alone, a 200-byte path, four error pages, the
// text/html head).
#include "http/profile.h"

namespace {

class design final : public http_profile {
  public:
    const char* name() const override { return "design"; }

    int32_t buffer_size() const override { return DESIGN_REQUEST_BUF_SIZE; }
    HTTP_CODE parse(request_parser& parser, char* buf, int32_t& in_len) const override {
        return parser.parse_design(buf, in_len);
    }
    // The parser refuses every method but GET itself.
    HTTP_CODE admit(const request_parser&) const override { return REQUEST_COMPLETE; }

    size_t path_size() const override { return RESOLVE_PATH_SIZE; }
    HTTP_CODE resolve(const char* root, const char* target, char* path, map_cache* cache,
                      resolved* out, open_files*) const override {
        return ::resolve(root, target, *reinterpret_cast<char(*)[RESOLVE_PATH_SIZE]>(path), cache,
                         out);
    }

    // The codes the design produces map as the site's do; it has no status
    // of its own from the resolution.
    int status_of(HTTP_CODE code, int) const override { return site_status_of(code, 0); }
    bool offers_forms() const override { return false; }
    bool build_response(HTTP_CODE code, const request_parser& request, const site_answer& answer,
                        response_head& head, response_vector& out) const override {
        const int64_t size = answer.st != nullptr ? static_cast<int64_t>(answer.st->st_size) : 0;
        if (!head.build(code, request.m_keep_alive, size)) return false;
        if (code == RESOURCE_MAPPED) {
            out.start(head, answer.map, size);
        } else {
            out.start(head);
        }
        return true;
    }

    int chatter_level(int level) const override { return level; }
    bool watches_half_close() const override { return true; }
    bool answers_before_eof() const override { return false; }
    bool keeps_access_log() const override { return false; }
    bool closes_when_full() const override { return true; }
    bool sends_on_worker() const override { return false; }
    bool pipelines() const override { return false; }
    bool logs_stop() const override { return false; }
    bool wheel_timers() const override { return false; }
    bool stops_at_short_read() const override { return false; }
    bool completes_on_loop() const override { return false; }
};

}  // namespace

const http_profile& design_profile() {
    static const design profile;
    return profile;
}
