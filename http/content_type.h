// The media type a file is sent with in the site build, chosen by the
// extension of its name from one table, with what the answer needs to know
// of the type besides. Pure and thread-safe: any worker may ask at any time.
#ifndef HTTP_CONTENT_TYPE_H
#define HTTP_CONTENT_TYPE_H

#include <cstddef>

struct media_type {
    // The bare type, e.g. "text/css"; static text.
    const char* name;
    // Takes "; charset=utf-8" when the file's bytes are valid UTF-8.
    bool text;
    // Worth compressing: text and the formats made of text (scripts, JSON,
    // SVG, XML) and WebAssembly; never images, audio, video or archives,
    // which carry their own compression.
    bool compressible;
};

// The type of the file `path` (its first `len` bytes), the extension
// compared without regard to case; a name without a known extension is
// application/octet-stream, neither text nor compressible.
media_type media_type_of(const char* path, size_t len);

#endif  // HTTP_CONTENT_TYPE_H
