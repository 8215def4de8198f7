// The site build's content codings, validators and charsets end to end:
// curl decoding what it asked compressed, byte-exact answers on raw sockets
// for each Accept-Encoding, precompressed siblings sent as they are, a tag
// that survives a copy, and the charset only where the bytes are UTF-8.
#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/site/site_fixture.h"

namespace site_test {
namespace {

// 16 KiB of rules, as a site's stylesheet is.
std::string Stylesheet() {
    // Rule 20, for example, reads `.item-20 { padding: 3px; color: #120; }`. The loop ends with
    // the first rule that reaches 16384 bytes, so the sheet is whole rules and slightly longer
    // than that. It is the same on every run, and repetitive enough to shrink well below a
    // quarter.
    std::string css;
    for (int i = 0; css.size() < (16 << 10); ++i) {
        css += ".item-" + std::to_string(i) + " { padding: " + std::to_string(i % 17) +
               "px; color: #" + std::to_string(100 + i % 800) + "; }\n";
    }
    return css;
}

// Decodes one gzip stream in a single call. Failures come back as a text in parentheses, which
// can't equal a stylesheet, so a comparison with the expected bytes fails without a separate error
// path.
std::string Gunzip(const std::string& bytes) {
    z_stream stream{};
    // 15 is the largest window, and adding 16 makes zlib accept the gzip wrapper alone: a bare
    // zlib or deflate stream is an error here.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return "(no inflate)";
    // The output must fit in these 4 MiB, since inflate is called once. A longer result or a
    // truncated input does not reach Z_STREAM_END and is reported as not gzip.
    std::string out(4 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int ret = inflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return ret == Z_STREAM_END ? out : "(not gzip)";
}

class CodingTest : public ::testing::Test {
  protected:
    // All files are in place before the server starts. The order matters for the pair too:
    // pre.css.gz is written after pre.css, so it is not the older of the two, which would make it
    // stale.
    void SetUp() override {
        css_ = Stylesheet();
        Write("style.css", css_);
        // 17 bytes, fewer than the 18 that gzip's header and trailer take by themselves, so no
        // coding can make it smaller.
        Write("small.css", "p { margin: 0; }\n");
        // The byte e9 followed by a space is not valid UTF-8: it would have to open a sequence of
        // three bytes.
        Write("latin1.html",
              "<!DOCTYPE html>\n<meta charset=\"iso-8859-1\">\n<p>caf\xe9 latin</p>\n");
        Write("photo.png", site_.content("img/dot.png"));
        // A precompressed sibling, made by gzip itself, that says otherwise
        // than the file: what is sent shows which one went out.
        Write("pre.css", css_);
        Write("pre.css.src", "/* the sibling's own bytes */\n" + css_);
        // `-n` leaves the name and time out of the gzip header, and `-c` sends the result to
        // stdout, from where it is stored as the sibling of pre.css.
        const ProgramRun gz =
            RunProgram({"gzip", "-9", "-n", "-c", site_.path("pre.css.src")}, 30s);
        ASSERT_EQ(gz.status, 0) << gz.err;
        Write("pre.css.gz", gz.out);
        server_.Start();
    }
    void TearDown() override { server_.StopAndCheck(); }

    // Mode 0644 lets others read the file; the server refuses one that is closed to them.
    void Write(const std::string& name, const std::string& content) {
        support::write_file(site_.path(name), content, 0644);
    }
    // `headers` is raw text in which each line brings its own CRLF. The method is also passed on
    // to the parser, which must not expect a body after a HEAD.
    RawResponse Get(const std::string& name, const std::string& headers,
                    const std::string& method = "GET") {
        return ParseResponse(
            Exchange(server_.port(), Request(site_.base() + name, method, headers)),
            method == "HEAD");
    }

    TestSite site_;
    SiteServer server_;
    // The uncoded bytes of both style.css and pre.css, against which decoded answers are compared.
    std::string css_;
};

TEST_F(CodingTest, CurlCompressedDecodesTheFileFromFewerBytes) {
    support::TempDir out;
    for (const char* accept : {"br", "gzip", "gzip, br"}) {
        SCOPED_TRACE(accept);
        const std::string body = out / "body";
        // `--compressed` makes curl decode the answer, while the explicit header replaces the list
        // of codings it would offer by itself.
        const ProgramRun run =
            RunProgram({"curl", "-sS", "--max-time", "5", "--compressed", "-H",
                        std::string("Accept-Encoding: ") + accept, "-o", body, "-w",
                        "%{size_download} %{header_json}", server_.Url(site_.base() + "style.css")},
                       30s);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(support::read_file(body) == css_) << "curl's decoded body differs";
        // stoll reads the leading number and stops at the space before the JSON. That number
        // counts the bytes received, before decoding.
        EXPECT_LT(std::stoll(run.out), static_cast<long long>(css_.size()) / 4) << run.out;
        const std::string coding = std::string(accept) == "gzip" ? "gzip" : "br";
        EXPECT_NE(run.out.find("\"content-encoding\":[\"" + coding + "\"]"), std::string::npos)
            << run.out;
    }
}

TEST_F(CodingTest, EachAcceptEncodingGetsItsAnswer) {
    struct Case {
        const char* name;
        std::string file;
        std::string headers;
        int status;
        const char* encoding;  // "": none
        // True wherever the answer could differ by Accept-Encoding, even if this one went out
        // uncoded; otherwise a cache could hand one client's form to another.
        bool vary;
    };
    // Brotli wins when the weights are equal, and a higher weight for gzip (0.8 against 0.2)
    // overrides that. Refusing identity without naming another coding still gets the plain bytes
    // with 200, not an error. A range is cut from the uncoded file.
    const Case cases[] = {
        {"none asked", "style.css", "", 200, "", true},
        {"gzip", "style.css", "Accept-Encoding: gzip\r\n", 200, "gzip", true},
        {"brotli preferred", "style.css", "Accept-Encoding: gzip, deflate, br\r\n", 200, "br",
         true},
        {"weights", "style.css", "Accept-Encoding: br;q=0.2, gzip;q=0.8\r\n", 200, "gzip", true},
        {"gzip refused", "style.css", "Accept-Encoding: gzip;q=0\r\n", 200, "", true},
        {"any", "style.css", "Accept-Encoding: *\r\n", 200, "br", true},
        {"identity refused, nothing else", "style.css", "Accept-Encoding: identity;q=0\r\n", 200,
         "", true},
        {"a range gets the bytes", "style.css", "Accept-Encoding: gzip\r\nRange: bytes=0-9\r\n",
         206, "", true},
        {"too small to gain", "small.css", "Accept-Encoding: gzip, br\r\n", 200, "", true},
        {"an image", "photo.png", "Accept-Encoding: gzip, br\r\n", 200, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RawResponse r = Get(c.file, c.headers);
        ASSERT_EQ(r.status, c.status) << r.bytes;
        EXPECT_EQ(r.Header("content-encoding"), c.encoding);
        EXPECT_EQ(r.Has("vary"), c.vary);
        if (c.vary) {
            EXPECT_EQ(r.Header("vary"), "Accept-Encoding");
        }
        // For a coded answer this is the coded size, not the size of the file.
        EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));
        if (std::string(c.encoding) == "gzip") {
            EXPECT_TRUE(Gunzip(r.body) == css_) << "the gzip form does not decode to the file";
        }
        if (c.status == 206) {
            // Both ends of a range are included, so 0-9 is ten bytes.
            EXPECT_EQ(r.body, css_.substr(0, 10));
        }
    }
}

TEST_F(CodingTest, EachFormHasItsOwnTagAndItsOwnNotModified) {
    const RawResponse plain = Get("style.css", "");
    const RawResponse gz = Get("style.css", "Accept-Encoding: gzip\r\n");
    const RawResponse br = Get("style.css", "Accept-Encoding: br\r\n");
    ASSERT_EQ(gz.Header("content-encoding"), "gzip");
    ASSERT_EQ(br.Header("content-encoding"), "br");
    // All three pairs are compared, since two inequalities would not rule out that the remaining
    // two tags are equal.
    EXPECT_NE(plain.Header("etag"), gz.Header("etag"));
    EXPECT_NE(gz.Header("etag"), br.Header("etag"));
    EXPECT_NE(plain.Header("etag"), br.Header("etag"));

    struct Case {
        const char* name;
        std::string headers;
        int status;
    };
    // A 304 is due only when the tag belongs to the form that this request would get. If gzip's
    // tag also matched a plain request, a client would reuse coded bytes as the file. The last
    // header line has no CRLF here; the loop adds it.
    const Case cases[] = {
        {"gzip's tag, gzip again", "Accept-Encoding: gzip\r\nIf-None-Match: " + gz.Header("etag"),
         304},
        {"gzip's tag, nothing coded asked", "If-None-Match: " + gz.Header("etag"), 200},
        {"the bytes' tag, gzip asked",
         "Accept-Encoding: gzip\r\nIf-None-Match: " + plain.Header("etag"), 200},
        {"the bytes' tag, bytes asked", "If-None-Match: " + plain.Header("etag"), 304},
        {"brotli's tag among others",
         "Accept-Encoding: br\r\nIf-None-Match: \"x\", " + br.Header("etag"), 304},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RawResponse r = Get("style.css", c.headers + "\r\n");
        EXPECT_EQ(r.status, c.status) << r.bytes;
        // Holds for the 304 answers as well as the 200 ones.
        EXPECT_EQ(r.Header("vary"), "Accept-Encoding");
    }
}

TEST_F(CodingTest, APrecompressedSiblingIsSentAsItIs) {
    const std::string sibling = support::read_file(site_.path("pre.css.gz"));
    // Brotli is offered too and would win for a file without a sibling, so gzip in the answer
    // shows that the ready-made form goes first.
    const RawResponse r = Get("pre.css", "Accept-Encoding: gzip, br\r\n");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-encoding"), "gzip");
    EXPECT_TRUE(r.body == sibling) << "not the sibling's bytes";
    // The type comes from the name asked for, not from the .gz file that was sent.
    EXPECT_EQ(r.Header("content-type"), "text/css; charset=utf-8");
    // Who does not take gzip gets the file.
    EXPECT_TRUE(Get("pre.css", "").body == css_);

    // A sibling older than the file was left behind by an update: the file
    // is compressed instead.
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    // Sets access and modification time back to 2001 and leaves the bytes alone. If the sibling
    // were still sent, its extra first line would show after decoding.
    ASSERT_EQ(utimensat(AT_FDCWD, site_.path("pre.css.gz").c_str(), old_times, 0), 0);
    const RawResponse stale = Get("pre.css", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(stale.Header("content-encoding"), "gzip");
    EXPECT_TRUE(Gunzip(stale.body) == css_) << "the stale sibling was sent";
}

TEST_F(CodingTest, TheTagSurvivesACopyThatKeepsTheTime) {
    const RawResponse first = Get("style.css", "");
    ASSERT_EQ(first.status, 200);
    struct stat before {};
    ASSERT_EQ(stat(site_.path("style.css").c_str(), &before), 0);
    // A new inode, the same bytes and times: what cp -a or tar x into a new
    // release folder makes.
    const ProgramRun cp =
        RunProgram({"cp", "-a", site_.path("style.css"), site_.path("style.css.new")}, 30s);
    ASSERT_EQ(cp.status, 0) << cp.err;
    // The rename puts the copy in place in one step, so the name is never missing for the running
    // server.
    std::filesystem::rename(site_.path("style.css.new"), site_.path("style.css"));
    struct stat after {};
    ASSERT_EQ(stat(site_.path("style.css").c_str(), &after), 0);
    // The test proves something only if the inode really changed: a tag derived from it would then
    // differ, and the request below would get 200.
    ASSERT_NE(after.st_ino, before.st_ino);
    const RawResponse again = Get("style.css", "If-None-Match: " + first.Header("etag") + "\r\n");
    EXPECT_EQ(again.status, 304) << again.bytes;
    EXPECT_EQ(again.Header("etag"), first.Header("etag"));
}

TEST_F(CodingTest, ACharsetOnlyForBytesThatAreUtf8) {
    // With no charset in the header the page's own meta element decides; a wrong one in the header
    // would override it.
    EXPECT_EQ(Get("latin1.html", "").Header("content-type"), "text/html");
    EXPECT_EQ(Get("index.html", "").Header("content-type"), "text/html; charset=utf-8");
    // Made valid, the same name is told so at once: a new version is
    // judged anew.
    Write("latin1.html", "<!DOCTYPE html>\n<p>caf\xc3\xa9 now utf-8, and longer</p>\n");
    // The new version differs from the old in size as well as in content, so noticing it does not
    // hinge on the file's time alone.
    EXPECT_EQ(Get("latin1.html", "").Header("content-type"), "text/html; charset=utf-8");
}

TEST_F(CodingTest, HeadWithARangeAnswersTheRangesHead) {
    const RawResponse r = Get("style.css", "Range: bytes=10-19\r\n", "HEAD");
    EXPECT_EQ(r.status, 206) << r.bytes;
    EXPECT_EQ(r.Header("content-range"), "bytes 10-19/" + std::to_string(css_.size()));
    EXPECT_EQ(r.Header("content-length"), "10");
    // Looks at the raw bytes after the blank line, because the parser was told to expect no body
    // and its result alone would not prove that none was sent.
    EXPECT_EQ(r.bytes.substr(r.bytes.find("\r\n\r\n") + 4), "");
}

}  // namespace
}  // namespace site_test
