// The site build's media types, chosen by extension from one table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/content_type.h"

namespace {

// Both the pointer and the size go to the lookup, so it gets the path's length without its
// terminator. Returning the name as a std::string lets EXPECT_EQ compare characters; two plain C
// strings would be compared by address.
std::string TypeOf(const std::string& path) { return media_type_of(path.data(), path.size()).name; }

// Each row is looked up on its own, so row order carries no meaning and a new extension needs only
// a new row.
TEST(ContentTypeTest, ByExtension) {
    struct Case {
        const char* path;
        const char* type;
    };
    // The last dot decides: "/app.js.map" is JSON by "map", not JavaScript, and "/a.tar.gz" is
    // gzip, not tar. The dot must also lie behind the last slash, so "/dir.html/file" has no
    // extension. The whole extension has to match, so "htmlx" does not pass as "html", and
    // whatever is not found falls back to application/octet-stream.
    const Case cases[] = {
        {"/index.html", "text/html"},
        {"/old.htm", "text/html"},
        {"/site.css", "text/css"},
        {"/app.js", "text/javascript"},
        {"/mod.mjs", "text/javascript"},
        {"/data.json", "application/json"},
        {"/app.js.map", "application/json"},
        {"/feed.xml", "text/xml"},
        {"/notes.txt", "text/plain"},
        {"/table.csv", "text/csv"},
        {"/README.md", "text/markdown"},
        {"/logo.svg", "image/svg+xml"},
        {"/a.png", "image/png"},
        {"/a.jpg", "image/jpeg"},
        {"/a.jpeg", "image/jpeg"},
        {"/a.gif", "image/gif"},
        {"/a.webp", "image/webp"},
        {"/a.avif", "image/avif"},
        // Types browsers render, or other servers name, that were missing.
        {"/page.xhtml", "application/xhtml+xml"},
        {"/feed.rss", "application/rss+xml"},
        {"/feed.atom", "application/atom+xml"},
        {"/clip.mov", "video/quicktime"},
        {"/song.m4a", "audio/mp4"},
        {"/scan.tif", "image/tiff"},
        {"/scan.tiff", "image/tiff"},
        {"/a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"/a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"/a.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"/a.odt", "application/vnd.oasis.opendocument.text"},
        {"/a.ods", "application/vnd.oasis.opendocument.spreadsheet"},
        {"/a.odp", "application/vnd.oasis.opendocument.presentation"},
        {"/book.epub", "application/epub+zip"},
        {"/app.jar", "application/java-archive"},
        {"/a.7z", "application/x-7z-compressed"},
        {"/a.tar", "application/x-tar"},
        {"/a.tar.bz2", "application/x-bzip2"},
        {"/a.tar.xz", "application/x-xz"},
        {"/a.tar.zst", "application/zstd"},
        {"/a.jxl", "image/jxl"},
        {"/a.apng", "image/apng"},
        {"/a.flac", "audio/flac"},
        {"/a.opus", "audio/ogg"},
        {"/a.svgz", "image/svg+xml"},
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
        {"/INDEX.HTML", "text/html"},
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
        // All rows fail at the same source line, so the trace is what names the path at fault.
        SCOPED_TRACE(c.path);
        EXPECT_EQ(TypeOf(c.path), c.type);
    }
}

// The two flags are separate: JSON and SVG compress but are not marked as text, while HTML is
// both. In these rows whatever is text also compresses.
TEST(ContentTypeTest, WhichTypesTakeACharsetAndWhichCompress) {
    struct Case {
        const char* path;
        bool text;
        bool compressible;
    };
    // "/a.svg" and "/a.svgz" share the name image/svg+xml, yet only the first is compressible,
    // since an svgz is gzip data already. The flag therefore has to come from the extension and
    // cannot be worked out from the type's name.
    const Case cases[] = {
        {"/a.html", true, true},     {"/a.css", true, true},     {"/a.js", true, true},
        {"/a.txt", true, true},      {"/a.xml", true, true},     {"/a.json", false, true},
        {"/a.svg", false, true},     {"/a.wasm", false, true},   {"/a.xhtml", false, true},
        {"/a.rss", false, true},     {"/a.png", false, false},   {"/a.jpg", false, false},
        {"/a.mp4", false, false},    {"/a.woff2", false, false}, {"/a.zip", false, false},
        {"/a.gz", false, false},     {"/a.svgz", false, false},  {"/a.pdf", false, false},
        {"/Makefile", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const media_type type = media_type_of(c.path, std::strlen(c.path));
        // EXPECT rather than ASSERT, so a wrong text flag does not hide the other flag or the rows
        // behind it.
        EXPECT_EQ(type.text, c.text);
        EXPECT_EQ(type.compressible, c.compressible);
    }
}

// The length alone bounds the path; a lookup that ran on to the terminator would see "cssx" in
// both calls.
TEST(ContentTypeTest, LooksOnlyAtTheGivenLength) {
    // A path inside a longer buffer: "/a.css" of "/a.cssx".
    const char buffer[] = "/a.cssx";
    // Six bytes end at the second "s", leaving the extension "css".
    EXPECT_STREQ(media_type_of(buffer, 6).name, "text/css");
    // The seventh byte makes it "cssx", which is unknown, so the same buffer now gets the
    // fallback.
    EXPECT_STREQ(media_type_of(buffer, 7).name, "application/octet-stream");
}

}  // namespace
