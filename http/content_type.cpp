// The one table of extensions and media types of the site build.
#include "http/content_type.h"

#include <strings.h>

#include <cstring>

namespace {

struct type_entry {
    const char* extension;
    media_type type;
};

// Where IANA registers a type, that type; otherwise the one browsers and
// other servers send.
#define TEXT(name) \
    { name, true, true }
#define PACKED(name) \
    { name, false, true }
#define BINARY(name) \
    { name, false, false }
constexpr type_entry TYPES[] = {
    {"html", TEXT("text/html")},
    {"htm", TEXT("text/html")},
    {"shtml", TEXT("text/html")},
    {"css", TEXT("text/css")},
    // Module scripts are refused unless their type is a JavaScript one.
    {"js", TEXT("text/javascript")},
    {"mjs", TEXT("text/javascript")},
    {"xml", TEXT("text/xml")},
    {"txt", TEXT("text/plain")},
    {"csv", TEXT("text/csv")},
    {"md", TEXT("text/markdown")},
    {"mml", TEXT("text/mathml")},
    // JSON is UTF-8 by definition and XML names its own encoding: no
    // charset is added to either.
    {"json", PACKED("application/json")},
    {"map", PACKED("application/json")},
    {"webmanifest", PACKED("application/manifest+json")},
    {"xhtml", PACKED("application/xhtml+xml")},
    {"rss", PACKED("application/rss+xml")},
    {"atom", PACKED("application/atom+xml")},
    {"xspf", PACKED("application/xspf+xml")},
    {"kml", PACKED("application/vnd.google-earth.kml+xml")},
    // An <img> shows an SVG only under its own type.
    {"svg", PACKED("image/svg+xml")},
    // Streaming compilation needs exactly this type.
    {"wasm", PACKED("application/wasm")},
    {"rtf", PACKED("application/rtf")},
    {"ps", PACKED("application/postscript")},
    {"eps", PACKED("application/postscript")},
    {"m3u8", PACKED("application/vnd.apple.mpegurl")},
    // Gzipped already: the browser unpacks it by its magic, not by a coding.
    {"svgz", BINARY("image/svg+xml")},
    {"png", BINARY("image/png")},
    {"apng", BINARY("image/apng")},
    {"jpg", BINARY("image/jpeg")},
    {"jpeg", BINARY("image/jpeg")},
    {"gif", BINARY("image/gif")},
    {"webp", BINARY("image/webp")},
    {"avif", BINARY("image/avif")},
    {"jxl", BINARY("image/jxl")},
    {"tif", BINARY("image/tiff")},
    {"tiff", BINARY("image/tiff")},
    {"ico", BINARY("image/vnd.microsoft.icon")},
    {"bmp", BINARY("image/bmp")},
    {"woff", BINARY("font/woff")},
    {"woff2", BINARY("font/woff2")},
    {"ttf", BINARY("font/ttf")},
    {"otf", BINARY("font/otf")},
    {"eot", BINARY("application/vnd.ms-fontobject")},
    {"pdf", BINARY("application/pdf")},
    {"epub", BINARY("application/epub+zip")},
    {"doc", BINARY("application/msword")},
    {"xls", BINARY("application/vnd.ms-excel")},
    {"ppt", BINARY("application/vnd.ms-powerpoint")},
    {"docx", BINARY("application/vnd.openxmlformats-officedocument.wordprocessingml.document")},
    {"xlsx", BINARY("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")},
    {"pptx", BINARY("application/vnd.openxmlformats-officedocument.presentationml.presentation")},
    {"odt", BINARY("application/vnd.oasis.opendocument.text")},
    {"ods", BINARY("application/vnd.oasis.opendocument.spreadsheet")},
    {"odp", BINARY("application/vnd.oasis.opendocument.presentation")},
    {"odg", BINARY("application/vnd.oasis.opendocument.graphics")},
    {"kmz", BINARY("application/vnd.google-earth.kmz")},
    {"zip", BINARY("application/zip")},
    {"jar", BINARY("application/java-archive")},
    {"war", BINARY("application/java-archive")},
    {"gz", BINARY("application/gzip")},
    {"tar", BINARY("application/x-tar")},
    {"bz2", BINARY("application/x-bzip2")},
    {"xz", BINARY("application/x-xz")},
    {"zst", BINARY("application/zstd")},
    {"7z", BINARY("application/x-7z-compressed")},
    {"rar", BINARY("application/vnd.rar")},
    {"mp3", BINARY("audio/mpeg")},
    {"ogg", BINARY("audio/ogg")},
    {"opus", BINARY("audio/ogg")},
    {"flac", BINARY("audio/flac")},
    {"m4a", BINARY("audio/mp4")},
    {"mid", BINARY("audio/midi")},
    {"midi", BINARY("audio/midi")},
    {"mp4", BINARY("video/mp4")},
    {"m4v", BINARY("video/mp4")},
    {"webm", BINARY("video/webm")},
    {"mov", BINARY("video/quicktime")},
    {"mpeg", BINARY("video/mpeg")},
    {"mpg", BINARY("video/mpeg")},
    {"avi", BINARY("video/x-msvideo")},
    {"3gp", BINARY("video/3gpp")},
    {"3gpp", BINARY("video/3gpp")},
    {"flv", BINARY("video/x-flv")},
    {"wmv", BINARY("video/x-ms-wmv")},
};
#undef TEXT
#undef PACKED
#undef BINARY

constexpr media_type UNKNOWN_TYPE{"application/octet-stream", false, false};

}  // namespace

media_type media_type_of(const char* path, size_t len) {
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
