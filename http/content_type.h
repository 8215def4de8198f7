// The media type a file is sent with in the site build, chosen by the
// extension of its name from one table. Pure and thread-safe: any worker
// may ask at any time.
#ifndef HTTP_CONTENT_TYPE_H
#define HTTP_CONTENT_TYPE_H

#include <cstddef>

// The Content-Type value for the file `path` (its first `len` bytes), the
// extension compared without regard to case. Text types carry their charset;
// a name without a known extension is application/octet-stream. The text is
// static.
const char* content_type_of(const char* path, size_t len);

#endif  // HTTP_CONTENT_TYPE_H
