// Date formats, entity tags and the order of the conditional headers.
#include "http/validators.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* DAY_NAMES[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* LONG_DAY_NAMES[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
constexpr const char* MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_space(char c) { return c == ' ' || c == '\t'; }

// A cursor over one header value; every step either matches and moves on,
// or fails and leaves the whole parse failed.
class date_reader {
  public:
    explicit date_reader(const char* text) : p_(text) {
        while (is_space(*p_)) ++p_;
    }
    bool literal(const char* text) {
        const size_t n = std::strlen(text);
        if (std::strncmp(p_, text, n) != 0) return false;
        p_ += n;
        return true;
    }
    bool digits(int count, int* value) {
        int v = 0;
        for (int i = 0; i < count; ++i) {
            if (p_[i] < '0' || p_[i] > '9') return false;
            v = v * 10 + (p_[i] - '0');
        }
        p_ += count;
        *value = v;
        return true;
    }
    // asctime pads a one-digit day with a space.
    bool padded_day(int* value) {
        if (*p_ == ' ' && p_[1] >= '1' && p_[1] <= '9') {
            ++p_;
            return digits(1, value);
        }
        return digits(2, value);
    }
    bool one_of(const char* const* names, int count, int* index) {
        for (int i = 0; i < count; ++i) {
            if (literal(names[i])) {
                *index = i;
                return true;
            }
        }
        return false;
    }
    bool month(int* index) { return one_of(MONTH_NAMES, 12, index); }
    bool clock(tm* t) {
        return digits(2, &t->tm_hour) && literal(":") && digits(2, &t->tm_min) && literal(":") &&
               digits(2, &t->tm_sec);
    }
    bool at_end() {
        while (is_space(*p_)) ++p_;
        return *p_ == '\0';
    }

  private:
    const char* p_;
};

bool finish(tm t, int year, time_t* out) {
    t.tm_year = year - 1900;
    if (t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60) {
        return false;
    }
    // A leap second is the same instant as the second after it for every
    // comparison made here.
    const int leap = t.tm_sec == 60 ? 1 : 0;
    t.tm_sec -= leap;
    const int day = t.tm_mday;
    *out = timegm(&t);
    // timegm carries "31 Apr" over into May; such a day names no date.
    if (*out == static_cast<time_t>(-1) || t.tm_mday != day) return false;
    *out += leap;
    return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool parse_fixdate(const char* text, time_t* out) {
    date_reader r(text);
    tm t{};
    int day = 0;
    int year = 0;
    return r.one_of(DAY_NAMES, 7, &day) && r.literal(", ") && r.digits(2, &t.tm_mday) &&
           r.literal(" ") && r.month(&t.tm_mon) && r.literal(" ") && r.digits(4, &year) &&
           r.literal(" ") && r.clock(&t) && r.literal(" GMT") && r.at_end() && finish(t, year, out);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a year that would lie more than fifty
// years ahead of `now` is the last one in the past with those two digits.
bool parse_rfc850(const char* text, time_t now, time_t* out) {
    date_reader r(text);
    tm t{};
    int day = 0;
    int yy = 0;
    if (!(r.one_of(LONG_DAY_NAMES, 7, &day) && r.literal(", ") && r.digits(2, &t.tm_mday) &&
          r.literal("-") && r.month(&t.tm_mon) && r.literal("-") && r.digits(2, &yy) &&
          r.literal(" ") && r.clock(&t) && r.literal(" GMT") && r.at_end())) {
        return false;
    }
    tm today{};
    gmtime_r(&now, &today);
    const int this_year = today.tm_year + 1900;
    int year = this_year - this_year % 100 + yy;
    if (year > this_year + 50) year -= 100;
    return finish(t, year, out);
}

// "Sun Nov  6 08:49:37 1994"
bool parse_asctime(const char* text, time_t* out) {
    date_reader r(text);
    tm t{};
    int day = 0;
    int year = 0;
    return r.one_of(DAY_NAMES, 7, &day) && r.literal(" ") && r.month(&t.tm_mon) && r.literal(" ") &&
           r.padded_day(&t.tm_mday) && r.literal(" ") && r.clock(&t) && r.literal(" ") &&
           r.digits(4, &year) && r.at_end() && finish(t, year, out);
}

// One element of an entity-tag list, surrounding spaces cut: [W/]"opaque".
struct tag_view {
    const char* opaque;  // from the opening quote
    size_t length;       // up to and with the closing quote
    bool weak;
};

bool read_tag(const char* begin, const char* end, tag_view* tag) {
    while (begin < end && is_space(*begin)) ++begin;
    while (end > begin && is_space(end[-1])) --end;
    tag->weak = end - begin >= 2 && begin[0] == 'W' && begin[1] == '/';
    if (tag->weak) begin += 2;
    if (end - begin < 2 || begin[0] != '"' || end[-1] != '"') return false;
    if (std::memchr(begin + 1, '"', static_cast<size_t>(end - begin - 2)) != nullptr) return false;
    tag->opaque = begin;
    tag->length = static_cast<size_t>(end - begin);
    return true;
}

bool same_opaque(const tag_view& tag, const char* etag) {
    return std::strlen(etag) == tag.length && std::memcmp(tag.opaque, etag, tag.length) == 0;
}

bool is_star(const char* value) {
    date_reader r(value);
    return r.literal("*") && r.at_end();
}

}  // namespace

void format_http_date(time_t when, char (&out)[HTTP_DATE_SIZE]) {
    tm t{};
    gmtime_r(&when, &t);
    // Written by hand: the field widths are fixed, and a year past 9999,
    // which no file has, keeps its last four digits rather than the zone.
    auto put = [&out](size_t at, int value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10) {
            out[at + static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
        }
    };
    std::memcpy(out, "Thu, 01 Jan 1970 00:00:00 GMT", HTTP_DATE_SIZE);
    std::memcpy(out, DAY_NAMES[t.tm_wday], 3);
    put(5, t.tm_mday, 2);
    std::memcpy(out + 8, MONTH_NAMES[t.tm_mon], 3);
    put(12, (t.tm_year + 1900) % 10000, 4);
    put(17, t.tm_hour, 2);
    put(20, t.tm_min, 2);
    put(23, t.tm_sec, 2);
}

const char* current_http_date() {
    // Per thread, so no worker waits for another to format the second.
    thread_local time_t formatted_for = -1;
    thread_local char text[HTTP_DATE_SIZE];
    const time_t now = time(nullptr);
    if (now != formatted_for) {
        format_http_date(now, text);
        formatted_for = now;
    }
    return text;
}

bool parse_http_date(const char* text, time_t now, time_t* out) {
    if (text == nullptr) return false;
    return parse_fixdate(text, out) || parse_rfc850(text, now, out) || parse_asctime(text, out);
}

size_t format_etag(const struct stat& st, const char* suffix, char (&out)[ETAG_SIZE]) {
    const int n =
        std::snprintf(out, ETAG_SIZE, "\"%" PRIx64 "-%" PRIx64 ".%" PRIx64 "%s\"",
                      static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_mtim.tv_sec),
                      static_cast<uint64_t>(st.st_mtim.tv_nsec), suffix);
    return n > 0 && n < static_cast<int>(ETAG_SIZE) ? static_cast<size_t>(n) : 0;
}

bool none_match_hits(const char* if_none_match, const char* etag) {
    if (is_star(if_none_match)) return true;
    const char* begin = if_none_match;
    for (;;) {
        // A comma inside the quotes of a tag is a plain byte of its opaque part.
        const char* end = begin;
        bool quoted = false;
        while (*end != '\0' && (quoted || *end != ',')) {
            if (*end == '"') quoted = !quoted;
            ++end;
        }
        tag_view tag{};
        if (read_tag(begin, end, &tag) && same_opaque(tag, etag)) return true;
        if (*end == '\0') return false;
        begin = end + 1;
    }
}

bool answers_not_modified(const char* if_none_match, const char* if_modified_since,
                          const char* etag, time_t mtime, time_t now) {
    if (if_none_match != nullptr) return none_match_hits(if_none_match, etag);
    time_t since = 0;
    if (!parse_http_date(if_modified_since, now, &since)) return false;
    return mtime <= since;
}

bool range_condition_holds(const char* if_range, const char* etag, time_t mtime, time_t now) {
    if (if_range == nullptr) return true;
    tag_view tag{};
    const char* end = if_range + std::strlen(if_range);
    if (read_tag(if_range, end, &tag)) return !tag.weak && same_opaque(tag, etag);
    time_t date = 0;
    return parse_http_date(if_range, now, &date) && date == mtime;
}
