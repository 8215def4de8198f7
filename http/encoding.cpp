// Reading Accept-Encoding: a list of codings, each with an optional weight.
#include "http/encoding.h"

#include <strings.h>

#include <cstddef>

namespace {

// Turns an Accept-Encoding value into an ordered list of at most two codings, br and gzip, and
// gives the fixed texts that belong to a coding. parse_accept_encoding cuts the header at commas,
// element_weight finds each element's q and parse_qvalue reads it as an integer in thousandths, so
// weights compare exactly. Nothing is allocated or shared: the helpers work on pointers into the
// caller's header.
bool is_space(char c) { return c == ' ' || c == '\t'; }

// q = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ), in thousandths;
// -1 when the text is not one.
int parse_qvalue(const char* p, const char* end) {
    if (p == end || (*p != '0' && *p != '1')) return -1;
    const bool one = *p == '1';
    int value = one ? 1000 : 0;
    ++p;
    if (p == end) return value;
    if (*p++ != '.') return -1;
    int scale = 100;
    // Each digit counts a tenth of the one before: "0.25" gives 200 + 50 = 250. A fourth digit is
    // refused, as is a nonzero one after "1.".
    for (int digits = 0; p != end; ++p, ++digits) {
        if (digits == 3 || *p < '0' || *p > '9' || (one && *p != '0')) return -1;
        value += (*p - '0') * scale;
        scale /= 10;
    }
    return value;
}

// The weight an element gives its coding: 1000 without parameters, its q
// otherwise; parameters other than q are ignored, -1 refuses the element.
int element_weight(const char* params, const char* end) {
    int weight = 1000;
    const char* p = params;
    while (p < end) {
        while (p < end && (is_space(*p) || *p == ';')) ++p;
        const char* param_end = p;
        while (param_end < end && *param_end != ';') ++param_end;
        const char* value_end = param_end;
        while (value_end > p && is_space(value_end[-1])) --value_end;
        // A longer name such as "quality=1" passes this test but is ignored below, because "="
        // does not follow its q.
        if (value_end - p >= 2 && (p[0] == 'q' || p[0] == 'Q')) {
            const char* eq = p + 1;
            while (eq < value_end && is_space(*eq)) ++eq;
            if (eq < value_end && *eq == '=') {
                ++eq;
                while (eq < value_end && is_space(*eq)) ++eq;
                weight = parse_qvalue(eq, value_end);
                if (weight < 0) return -1;
            }
        }
        p = param_end;
    }
    return weight;
}

// The length is compared first because the token is a slice of the header with no terminator of
// its own.
bool token_is(const char* p, size_t n, const char* token) {
    size_t len = 0;
    while (token[len] != '\0') ++len;
    return n == len && strncasecmp(p, token, n) == 0;
}

}  // namespace

// Identity leaves the switch and reaches the last return. The text is static, so the caller must
// not free it.
const char* coding_token(content_coding coding) {
    switch (coding) {
        case content_coding::gzip:
            return "gzip";
        case content_coding::br:
            return "br";
        case content_coding::identity:
            break;
    }
    return "identity";
}

const char* coding_file_suffix(content_coding coding) {
    switch (coding) {
        case content_coding::gzip:
            return ".gz";
        case content_coding::br:
            return ".br";
        case content_coding::identity:
            break;
    }
    return "";
}

const char* coding_tag_suffix(content_coding coding) {
    switch (coding) {
        case content_coding::gzip:
            return "-gz";
        case content_coding::br:
            return "-br";
        case content_coding::identity:
            break;
    }
    return "";
}

accepted_codings parse_accept_encoding(const char* header) {
    accepted_codings out{{content_coding::identity, content_coding::identity}, 0};
    if (header == nullptr) return out;
    // -1: not named.
    int gzip = -1;
    int br = -1;
    int identity = -1;
    int star = -1;
    for (const char* p = header; *p != '\0';) {
        while (is_space(*p) || *p == ',') ++p;
        const char* element = p;
        while (*p != '\0' && *p != ',') ++p;
        const char* token_end = element;
        while (token_end < p && *token_end != ';' && !is_space(*token_end)) ++token_end;
        const size_t n = static_cast<size_t>(token_end - element);
        // An element without a name, as after a trailing comma, is skipped; p already stands
        // behind it, so the loop still advances.
        if (n == 0) continue;
        const int weight = element_weight(token_end, p);
        if (weight < 0) continue;
        if (token_is(element, n, "gzip") || token_is(element, n, "x-gzip")) {
            gzip = weight;
        } else if (token_is(element, n, "br")) {
            br = weight;
        } else if (token_is(element, n, "identity")) {
            identity = weight;
        } else if (token_is(element, n, "*")) {
            star = weight;
        }
    }
    // "*" speaks only for codings not named: "gzip;q=0, *" keeps gzip at 0 and gives br 1000.
    if (gzip < 0) gzip = star < 0 ? 0 : star;
    if (br < 0) br = star < 0 ? 0 : star;
    // A coding weighted below a named identity is dropped: "identity;q=0.5, gzip;q=0.3" yields
    // none. Unnamed, identity sets the floor at 1, which every nonzero weight reaches.
    const int floor = identity < 0 ? 1 : identity;
    const bool take_br = br > 0 && br >= floor;
    const bool take_gzip = gzip > 0 && gzip >= floor;
    // br wins a tie: "gzip, br" gives br, then gzip.
    if (take_br && (!take_gzip || br >= gzip)) {
        out.best[out.count++] = content_coding::br;
        if (take_gzip) out.best[out.count++] = content_coding::gzip;
    } else if (take_gzip) {
        out.best[out.count++] = content_coding::gzip;
        if (take_br) out.best[out.count++] = content_coding::br;
    }
    return out;
}
