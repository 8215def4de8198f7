// The one table of extensions and media types of the site build.
#include "http/content_type.h"

#include <strings.h>

#include <cstring>

namespace {

struct type_entry {
    const char* extension;
    const char* type;
};

// Site files are written in UTF-8; a browser that is not told so guesses
// from the bytes, and a guess is what nosniff forbids.
#define UTF8 "; charset=utf-8"
constexpr type_entry TYPES[] = {
    {"html", "text/html" UTF8},
    {"htm", "text/html" UTF8},
    {"css", "text/css" UTF8},
    // Module scripts are refused unless their type is a JavaScript one.
    {"js", "text/javascript" UTF8},
    {"mjs", "text/javascript" UTF8},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"xml", "text/xml" UTF8},
    {"txt", "text/plain" UTF8},
    {"csv", "text/csv" UTF8},
    {"md", "text/markdown" UTF8},
    // An <img> shows an SVG only under its own type.
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/vnd.microsoft.icon"},
    {"bmp", "image/bmp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    // Streaming compilation needs exactly this type.
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
};
#undef UTF8

constexpr const char* UNKNOWN_TYPE = "application/octet-stream";

}  // namespace

const char* content_type_of(const char* path, size_t len) {
    // The extension belongs to the last segment: a dot in a folder's name
    // says nothing about the file.
    size_t dot = len;
    for (size_t i = len; i > 0; --i) {
        const char c = path[i - 1];
        if (c == '/') break;
        if (c == '.') {
            dot = i - 1;
            break;
        }
    }
    if (dot == len) return UNKNOWN_TYPE;
    const char* ext = path + dot + 1;
    const size_t ext_len = len - dot - 1;
    for (const type_entry& entry : TYPES) {
        if (std::strlen(entry.extension) == ext_len &&
            strncasecmp(entry.extension, ext, ext_len) == 0) {
            return entry.type;
        }
    }
    return UNKNOWN_TYPE;
}
