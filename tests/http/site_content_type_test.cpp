// The site build's media types, chosen by extension from one table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/content_type.h"

namespace {

std::string TypeOf(const std::string& path) { return content_type_of(path.data(), path.size()); }

TEST(ContentTypeTest, ByExtension) {
    struct Case {
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/old.htm", "text/html; charset=utf-8"},
        {"/site.css", "text/css; charset=utf-8"},
        {"/app.js", "text/javascript; charset=utf-8"},
        {"/mod.mjs", "text/javascript; charset=utf-8"},
        {"/data.json", "application/json"},
        {"/app.js.map", "application/json"},
        {"/feed.xml", "text/xml; charset=utf-8"},
        {"/notes.txt", "text/plain; charset=utf-8"},
        {"/table.csv", "text/csv; charset=utf-8"},
        {"/README.md", "text/markdown; charset=utf-8"},
        {"/logo.svg", "image/svg+xml"},
        {"/a.png", "image/png"},
        {"/a.jpg", "image/jpeg"},
        {"/a.jpeg", "image/jpeg"},
        {"/a.gif", "image/gif"},
        {"/a.webp", "image/webp"},
        {"/a.avif", "image/avif"},
        {"/favicon.ico", "image/vnd.microsoft.icon"},
        {"/a.bmp", "image/bmp"},
        {"/f.woff", "font/woff"},
        {"/f.woff2", "font/woff2"},
        {"/f.ttf", "font/ttf"},
        {"/f.otf", "font/otf"},
        {"/m.wasm", "application/wasm"},
        {"/doc.pdf", "application/pdf"},
        {"/a.zip", "application/zip"},
        {"/a.tar.gz", "application/gzip"},
        {"/s.mp3", "audio/mpeg"},
        {"/s.ogg", "audio/ogg"},
        {"/v.mp4", "video/mp4"},
        {"/v.webm", "video/webm"},
        // Case is ignored.
        {"/INDEX.HTML", "text/html; charset=utf-8"},
        {"/Photo.JpEg", "image/jpeg"},
        {"/F.WOFF2", "font/woff2"},
        // Unknown, missing or misplaced extensions.
        {"/program.exe", "application/octet-stream"},
        {"/Makefile", "application/octet-stream"},
        {"/name.", "application/octet-stream"},
        {"/dir.html/file", "application/octet-stream"},
        {"/a.htmlx", "application/octet-stream"},
        {"/a.htm l", "application/octet-stream"},
        {"/a.gzip", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(TypeOf(c.path), c.type);
    }
}

TEST(ContentTypeTest, LooksOnlyAtTheGivenLength) {
    // A path inside a longer buffer: "/a.css" of "/a.cssx".
    const char buffer[] = "/a.cssx";
    EXPECT_STREQ(content_type_of(buffer, 6), "text/css; charset=utf-8");
    EXPECT_STREQ(content_type_of(buffer, 7), "application/octet-stream");
}

}  // namespace
