// The site build's validators and conditional requests: HTTP dates both
// ways, a strong entity tag from a file's status, and the decision whether
// a request's conditions answer 304 (or keep a range). Pure: any thread.
#ifndef HTTP_VALIDATORS_H
#define HTTP_VALIDATORS_H

#include <sys/stat.h>

#include <cstddef>
#include <ctime>

// "Sun, 06 Nov 1994 08:49:37 GMT" and its zero.
constexpr size_t HTTP_DATE_SIZE = 30;
void format_http_date(time_t when, char (&out)[HTTP_DATE_SIZE]);
// The Date header's value for this second; a thread formats once a second.
const char* current_http_date();

// Any of the three forms a recipient must accept: IMF-fixdate, the obsolete
// RFC 850 form (its two-digit year read against `now`) and asctime's form.
// Surrounding spaces and tabs are allowed; anything else refuses.
bool parse_http_date(const char* text, time_t now, time_t* out);

// A strong tag, quotes included, from the size and the modification time
// to the nanosecond, and `suffix` (a content coding's, or "") inside the
// quotes: a file rewritten in place gets a new tag even within the same
// second, while a copy that keeps the time (cp -a, tar x, another host of
// the same release) keeps its tag, whatever its inode.
constexpr size_t ETAG_SIZE = 64;
size_t format_etag(const struct stat& st, const char* suffix, char (&out)[ETAG_SIZE]);

// If-None-Match (a list of tags, or "*") against `etag`, compared weakly as
// the standard orders for this header; false for a list that holds no match.
bool none_match_hits(const char* if_none_match, const char* etag);

// Whether a GET or HEAD of a file with tag `etag` and modification time
// `mtime` answers 304. Either header may be null (absent). If-None-Match,
// when present, decides alone; an If-Modified-Since that is no valid date
// is ignored.
bool answers_not_modified(const char* if_none_match, const char* if_modified_since,
                          const char* etag, time_t mtime, time_t now);

// Whether an If-Range (null: absent) lets a Range apply: an entity tag must
// match strongly, a date must be the file's exact Last-Modified.
bool range_condition_holds(const char* if_range, const char* etag, time_t mtime, time_t now);

#endif  // HTTP_VALIDATORS_H
