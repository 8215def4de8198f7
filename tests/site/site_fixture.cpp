/*
 * Writes a small website into the document root, runs the server program as a child process on a
 * free port, and gives tests the means to talk to it and read what it logged. A TestSite has to
 * outlive the requests for its pages, since its constructor writes the files and its destructor
 * deletes them. SiteServer::Start launches the process; Log, Err, AccessLines and Accepted then
 * reread its output files at each call. Request, Exchange and ParseResponse form a raw HTTP path
 * beside the browser: build the bytes, send them, split the answer. StopAndCheck ends a run and
 * judges the exit.
 */
#include "tests/site/site_fixture.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace site_test {

namespace {

// Must not end in a slash: the parent_path() of "/a/b/" is "/a/b", which would put the secret file
// inside the root instead of beside it.
const std::string kDocRoot = DOC_ROOT_DIR;
// Any font will do for the browser; this one comes with Chromium's own
// dependencies on Debian.
const std::string kFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Bitwise CRC-32 as PNG wants it: start with all ones, shift right, complement at the end. `0u -
// (crc & 1u)` is all ones when the low bit is set and zero otherwise, so it applies the polynomial
// without a branch. For the four bytes "IEND" the result is 0xae426082.
uint32_t Crc32(const std::string& bytes) {
    uint32_t crc = 0xffffffffu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Gives exactly four bytes, zeros included, because the braces build the string from a list of
// characters: 3 becomes 00 00 00 03.
std::string BigEndian32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// The length field counts only `data`, while the checksum covers the type as well; a PNG reader
// rejects a chunk that mixes these up.
std::string PngChunk(const std::string& type, const std::string& data) {
    return BigEndian32(static_cast<uint32_t>(data.size())) + type + data +
           BigEndian32(Crc32(type + data));
}

// A width x height RGB image, its pixels in one stored deflate block.
std::string Png(uint32_t width, uint32_t height) {
    // Each row is one filter byte plus three bytes per pixel, so a 3 x 2 image gives 2 * (1 + 9) =
    // 20 bytes. A stored block has a 16-bit length, so the whole of `raw` must stay within 65535
    // bytes.
    std::string raw;
    for (uint32_t y = 0; y < height; ++y) {
        raw += '\0';  // no filter
        for (uint32_t x = 0; x < width; ++x) raw += std::string{'\x20', '\x80', '\xe0'};
    }
    // Adler-32 over the uncompressed bytes, which ends a zlib stream. `a` starts at 1 and both
    // sums are kept modulo 65521, the largest prime below 65536, so each fits in 16 bits.
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    const auto n = static_cast<uint16_t>(raw.size());
    // Two bytes of zlib header, then a byte that marks the final block as stored, then the length
    // and its complement, low byte first. For 20 bytes that is 14 00 eb ff. The masks are needed
    // because `~n` is computed as an int.
    std::string zlib = {'\x78',
                        '\x01',
                        '\x01',
                        static_cast<char>(n & 0xff),
                        static_cast<char>(n >> 8),
                        static_cast<char>(~n & 0xff),
                        static_cast<char>((~n >> 8) & 0xff)};
    zlib += raw + BigEndian32((b << 16) | a);
    // The three zeros (compression, filter, interlace) come from a sized string, since a literal
    // would stop at its first zero byte. The header must be 13 bytes long: 4 + 4 + 2 + 3.
    const std::string header =
        BigEndian32(width) + BigEndian32(height) + "\x08\x02" + std::string(3, '\0');  // 8-bit RGB
    return "\x89PNG\r\n\x1a\n" + PngChunk("IHDR", header) + PngChunk("IDAT", zlib) +
           PngChunk("IEND", "");
}

// The gzip program's output for `text`, as a site's build step makes it.
std::string Gzip(const std::string& text) {
    z_stream stream{};
    // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of its own
    // wrapper.
    deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound needs the initialised stream, as the bound depends on its settings. With that
    // much room a single Z_FINISH call can write everything, so no loop is needed; total_out then
    // gives the true length.
    std::string out(deflateBound(&stream, text.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A linear congruential generator, so the same size and seed give the same bytes in every run. It
// takes bits 16 to 23 of the state because the low bits repeat after short periods. Seed 7 moves
// to 3429651764, which is 0xcc6c in its upper half, so the first byte is 0x6c.
std::string Pseudorandom(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return bytes;
}

// The links are relative, so they resolve below whatever base_ the site got. "pending" stays in
// the result element until the module script has finished its second visit, so a dump that still
// shows it was taken too early or the script failed.
const char kIndex[] = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Site check</title>
<link rel="stylesheet" href="css/site.css?v=2">
<script src="js/classic.js"></script>
<script type="module" src="js/app.mjs"></script>
</head>
<body>
<p id="probe">styled</p>
<p id="fontprobe">in the site's font</p>
<img id="png" src="img/dot.png" alt="dot">
<img id="svg" src="img/logo.svg" alt="logo">
<ul>
<li><a href="my%20file.html">a name with a space</a></li>
<li><a href="caf%C3%A9.html">caf&eacute;</a></li>
<li><a href="sub/">a folder</a></li>
<li><a href="notes.txt">notes</a></li>
<li><a href="data/info.json">data</a></li>
<li><a href="js/lib.js">a module</a></li>
<li><a href="fonts/site.ttf">the font</a></li>
<li><a href="big.bin">a large file</a></li>
<li><a href="data/big.json">a larger data file</a></li>
<li><a href="data/pre.json">data with a precompressed sibling</a></li>
<li><a href="latin1.html">a page in ISO-8859-1</a></li>
</ul>
<pre id="result">pending</pre>
</body>
</html>
)";

// rgb(1, 2, 3) is no browser's default text colour, so seeing it as the computed colour proves
// that the stylesheet was applied. The font's URL is resolved against the stylesheet's folder,
// hence the "../".
const char kCss[] = R"(@font-face {
  font-family: "SiteFont";
  src: url("../fonts/site.ttf") format("truetype");
}
#probe { color: rgb(1, 2, 3); }
#fontprobe { font-family: "SiteFont", monospace; }
)";

// Each check writes "key=value"; the first visit stores its lines and
// reloads, the second writes both, so the dumped page shows both visits.
const char kApp[] = R"(import { answer } from "./lib.js";
const out = [];
const put = (key, value) => out.push(key + "=" + value);
put("classic", window.classicRan === true);
put("module", answer === 42);
put("color", getComputedStyle(document.getElementById("probe")).color);
const width = async (img) => {
  if (!img.complete) await new Promise((done) => { img.onload = done; img.onerror = done; });
  return img.naturalWidth;
};
put("png", await width(document.getElementById("png")));
put("svg", await width(document.getElementById("svg")));
const json = await fetch("data/info.json?v=3");
put("json-type", json.headers.get("content-type"));
put("json", (await json.json()).n);
await document.fonts.load('16px "SiteFont"').catch(() => {});
put("font", [...document.fonts].filter((f) => f.family.replace(/"/g, "") === "SiteFont")
                                .map((f) => f.status).join(","));
const page = async (url) => {
  const r = await fetch(url);
  const doc = new DOMParser().parseFromString(await r.text(), "text/html");
  return r.status + " " + doc.querySelector("p").textContent;
};
put("space", await page("my file.html"));
put("utf8", await page("café.html"));
// What the page's code gets is the decoded body, whichever coding moved it;
// the timing entry tells whether fewer bytes moved than it holds.
const big = await fetch("data/big.json");
const items = (await big.json()).items.length;
const timing = performance.getEntriesByName(new URL("data/big.json", location.href).href)[0];
put("coded", items + " " + (timing.encodedBodySize < timing.decodedBodySize));
put("sibling", (await (await fetch("data/pre.json")).json()).from);
// A page shown in a frame is decoded by its own charset, not the server's.
const shown = (url) => new Promise((done) => {
  const frame = document.createElement("iframe");
  frame.onload = () => done(frame.contentDocument.querySelector("p").textContent);
  frame.src = url;
  document.body.appendChild(frame);
});
put("latin1", await shown("latin1.html"));
const root = await fetch("/");
put("root", root.status + " " + root.headers.get("content-type"));
put("navigation", performance.getEntriesByType("navigation")[0].type);
const first = sessionStorage.getItem("first");
if (first === null) {
  sessionStorage.setItem("first", out.join("\n"));
  location.reload();
} else {
  document.getElementById("result").textContent =
      first.split("\n").map((l) => "first." + l).concat(out.map((l) => "second." + l)).join("\n");
}
)";

}  // namespace

// The process id in the name keeps test processes running side by side apart. Two sites in one
// process would share a folder, and the second constructor would wipe the first one's files.
// remove_all clears what an earlier process with the same id may have left, and chmod sets the
// mode regardless of the umask.
TestSite::TestSite() {
    const std::string name = "site-" + std::to_string(getpid());
    base_ = "/" + name + "/";
    dir_ = kDocRoot + "/" + name;
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    chmod(dir_.c_str(), 0755);

    Add("index.html", kIndex);
    Add("css/site.css", kCss);
    Add("js/classic.js", "window.classicRan = true;\n");
    Add("js/lib.js", "export const answer = 42;\n");
    Add("js/app.mjs", kApp);
    Add("data/info.json", "{\"name\": \"site\", \"n\": 7}\n");
    Add("img/dot.png", Png(3, 2));
    Add("img/logo.svg",
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\">"
        "<rect width=\"64\" height=\"64\" fill=\"#08f\"/></svg>\n");
    Add("fonts/site.ttf", support::read_file(kFontFile));
    Add("my file.html", "<!DOCTYPE html>\n<title>space</title><p>a page with a space</p>\n");
    Add("caf\xc3\xa9.html", "<!DOCTYPE html>\n<title>utf-8</title><p>caf\xc3\xa9 page</p>\n");
    Add("sub/index.html", "<!DOCTYPE html>\n<title>sub</title><a href=\"page.html\">page</a>\n");
    Add("sub/page.html", "<!DOCTYPE html>\n<title>page</title><p>inside sub</p>\n");
    Add("notes.txt", "plain notes\n");
    // 5 << 20 is 5242880 bytes.
    Add("big.bin", Pseudorandom(5 << 20, 7));
    std::string items;
    // The numbers run from 0 to 20993 in steps of 7. The page's script reports how many items it
    // parsed, so a complete body shows as 3000.
    for (int i = 0; i < 3000; ++i) items += (i == 0 ? "" : ", ") + std::to_string(i * 7);
    Add("data/big.json", "{\"from\": \"file\", \"items\": [" + items + "]}\n");
    Add("data/pre.json", "{\"from\": \"file\"}\n");
    // 0xe9 is "é" in ISO-8859-1, but followed by a space it is not valid UTF-8. A browser that
    // decoded this page as UTF-8 would show a replacement character, so the text tells which
    // charset was used.
    Add("latin1.html", "<!DOCTYPE html>\n<meta charset=\"iso-8859-1\">\n<p>caf\xe9 latin</p>\n");
    // The sibling says otherwise than its file, so that what a browser
    // shows tells which one it got. Kept out of files(): no page links it.
    support::write_file(path("data/pre.json.gz"), Gzip("{\"from\": \"sibling\"}\n"), 0644);

    // Beside the document root, never below it.
    secret_ = "SECRET-" + std::to_string(getpid()) + "-outside-the-root";
    secret_name_ = "site-secret-" + std::to_string(getpid()) + ".txt";
    secret_path_ = std::filesystem::path(kDocRoot).parent_path().string() + "/" + secret_name_;
    support::write_file(secret_path_, secret_ + "\n");
    // Hostile fixtures, kept out of files(): links out of the root, a link
    // that stays inside, and a folder without an index.
    symlink(secret_path_.c_str(), path("out-link.txt").c_str());
    symlink(std::filesystem::path(kDocRoot).parent_path().c_str(), path("out-dir").c_str());
    // A relative target is resolved from the link's own folder, so this leads to sub/page.html
    // within the site.
    symlink("sub/page.html", path("in-link.html").c_str());
    std::filesystem::create_directories(path("empty"));
    chmod(path("empty").c_str(), 0755);
}

// remove_all deletes symbolic links without following them, so out-dir goes away while the folder
// it points to keeps its contents. The secret lies outside dir_ and needs its own removal. The
// error_code overloads keep a failed removal from throwing out of the destructor.
TestSite::~TestSite() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::remove(secret_path_, ec);
}

// Only the innermost folder gets its mode set here; with a name two new folders deep, the outer
// one would keep what the umask leaves. Adding a name again replaces both the file and its entry
// in files_, so the two stay equal.
void TestSite::Add(const std::string& name, const std::string& content) {
    const std::string full = path(name);
    const std::string folder = std::filesystem::path(full).parent_path();
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), 0755);
    support::write_file(full, content);
    files_[name] = content;
}

// Another process can take the free port before the server binds it, so a failed start is tried
// again with a new port, up to five times, but only if the log or standard error speaks of
// binding. Any other failure ends the loop at once. FAIL() returns from this method only, so a
// caller that must not go on has to check for a fatal failure itself.
void SiteServer::Start(bool keep_trace) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = support::free_port();
        std::vector<std::string> argv = wrapper_;
        if (!env_.empty()) {
            argv.push_back("/usr/bin/env");
            // Copied by value so that env_ keeps its placeholder for the next attempt, which has
            // another port. With port 8080, "A={PORT}" becomes "A=8080"; digits never form a new
            // placeholder, so the inner loop ends.
            for (std::string a : env_) {
                for (size_t at = a.find("{PORT}"); at != std::string::npos; at = a.find("{PORT}")) {
                    a.replace(at, 6, std::to_string(port_));
                }
                argv.push_back(a);
            }
        }
        argv.push_back(SERVER_BIN);
        argv.push_back(std::to_string(port_));
        // Standard output is kept only on request, and Accepted() counts lines in that file, so it
        // needs a start with keep_trace set.
        proc_ = std::make_unique<support::ChildProcess>(
            argv, dir_.path(), keep_trace ? dir_ / "out.txt" : "/dev/null", dir_ / "err.txt");
        bool up = false;
        if (host_ == "[::1]") {
            // A dead process also ends the wait, to save sitting out the time limit. The running()
            // test behind it then tells that case from a successful connection.
            up = support::wait_until([&] {
                     if (!proc_->running()) return true;
                     const int fd = ConnectIpv6Loopback(port_);
                     if (fd >= 0) ::close(fd);
                     return fd >= 0;
                 }) &&
                 proc_->running();
        } else {
            up = support::wait_listening(*proc_, port_);
        }
        if (up) return;
        // The site build binds before its log exists and says so on
        // standard error only.
        if (Log().find("Bind Port:") == std::string::npos &&
            Err().find("cannot bind") == std::string::npos) {
            break;
        }
    }
    FAIL() << "server did not start; stderr: " << Err() << "\nlog: " << Log();
}

// Does nothing without a process, so a second call is harmless. Standard error is read after the
// exit because sanitizers may print their reports, such as leaks, only while the process ends. The
// EXPECT checks don't return early, so proc_ is released even when one fails.
void SiteServer::StopAndCheck() {
    if (!proc_) return;
    proc_->signal(SIGTERM);
    EXPECT_TRUE(support::exited_with(proc_->wait_exit(20s), 0)) << Err();
    const std::string err = Err();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    proc_.reset();
}

// Runs none of the checks in StopAndCheck; a test that wants the exit status and standard error
// judged must call that itself.
SiteServer::~SiteServer() = default;

std::string SiteServer::Url(const std::string& path) const {
    return "http://" + host_ + ":" + std::to_string(port_) + path;
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int ConnectIpv6Loopback(int port) {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Joins the files of the log folder except the access log. They are sorted by name because
// directory iteration has no fixed order. If the folder does not exist yet, the error_code
// overload gives an empty range and so an empty string, which Start relies on after an early
// failure.
std::string SiteServer::Log() const {
    std::string all;
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "log", ec)) {
        if (e.path().filename() != "access.log") names.push_back(e.path().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) all += support::read_file(name);
    return all;
}

std::string SiteServer::AccessLog() const { return support::read_file(dir_ / "log/access.log"); }

std::string SiteServer::Err() const { return support::read_file(dir_ / "err.txt"); }

// `<ip> - - [<time>] "<request>" <status> <bytes> "<referer>" "<agent>" <seconds>`;
// a quote inside a quoted field is always escaped, so each field ends at
// the next quote.
bool ParseAccessLine(const std::string& text, AccessLine* line) {
    // `line` is filled step by step, so after a false return it may hold some of the fields and
    // must not be used.
    const size_t dashes = text.find(" - - [");
    if (dashes == std::string::npos) return false;
    const size_t time_end = text.find("] \"", dashes);
    if (time_end == std::string::npos) return false;
    const size_t request_end = text.find('"', time_end + 3);
    if (request_end == std::string::npos) return false;
    line->peer_ip = text.substr(0, dashes);
    line->time = text.substr(dashes + 6, time_end - dashes - 6);
    line->request = text.substr(time_end + 3, request_end - time_end - 3);
    // For "GET /a HTTP/1.1" the first space is at 3 and the second at 6, so the target is the 2
    // characters from 4. Without a second space the length becomes huge and substr stops at the
    // end; without any space the whole request is the method and the target is empty.
    const size_t space = line->request.find(' ');
    line->method = line->request.substr(0, space);
    line->target =
        space == std::string::npos
            ? ""
            : line->request.substr(space + 1, line->request.find(' ', space + 1) - space - 1);
    // %n is not counted in sscanf's result and is stored only once the opening quote has matched.
    // A result of 2 with `used` still 0 therefore means that the quote is missing. For ` 200 5 "`
    // it becomes 8, which places the referer right behind the quote.
    int used = 0;
    if (std::sscanf(text.c_str() + request_end + 1, " %d %lld \"%n", &line->status,
                    &line->body_bytes, &used) != 2 ||
        used == 0) {
        return false;
    }
    const size_t referer_begin = request_end + 1 + static_cast<size_t>(used);
    const size_t referer_end = text.find('"', referer_begin);
    if (referer_end == std::string::npos || text.compare(referer_end, 3, "\" \"") != 0) {
        return false;
    }
    const size_t agent_end = text.find('"', referer_end + 3);
    if (agent_end == std::string::npos) return false;
    line->referer = text.substr(referer_begin, referer_end - referer_begin);
    line->user_agent = text.substr(referer_end + 3, agent_end - referer_end - 3);
    char* end = nullptr;
    line->seconds = std::strtod(text.c_str() + agent_end + 1, &end);
    // Seconds with exactly three decimals, and nothing behind them.
    const size_t dot = text.find('.', agent_end);
    // strtod skips leading blanks, so the single space is tested separately. In " 0.012" the dot
    // is 4 characters from the end, itself and three digits.
    return end != nullptr && *end == '\0' && text[agent_end + 1] == ' ' &&
           dot != std::string::npos && text.size() - dot == 4;
}

// A line that does not parse fails the running test but is left out of the result, and the lines
// after it are still read.
std::vector<AccessLine> SiteServer::AccessLines() const {
    std::vector<AccessLine> lines;
    for (const std::string& text : support::split_lines(AccessLog())) {
        AccessLine line;
        if (ParseAccessLine(text, &line)) {
            lines.push_back(line);
        } else {
            ADD_FAILURE() << "not an access line: " << text;
        }
    }
    return lines;
}

size_t SiteServer::Accepted() const {
    // One "LOG_iiiiiiii" trace line for each accepted client.
    size_t n = 0;
    for (const std::string& line : support::split_lines(support::read_file(dir_ / "out.txt"))) {
        n += line == "LOG_iiiiiiii" ? 1 : 0;
    }
    return n;
}

// Counts matches in the whole access log, not just those since the call, so a test that repeats a
// request must raise `count`. `target` is compared as it stood in the request line, with its query
// and percent signs: "css/site.css?v=2" does not match without the "?v=2".
bool SiteServer::WaitForAccess(const std::string& target, size_t count,
                               std::chrono::milliseconds limit) const {
    return support::wait_until(
        [&] {
            const auto lines = AccessLines();
            return static_cast<size_t>(
                       std::count_if(lines.begin(), lines.end(),
                                     [&](const auto& l) { return l.target == target; })) >= count;
        },
        limit);
}

// Without a `cwd` the program runs in the temporary folder that also takes its output. `dir` is
// declared before `proc` so that it is destroyed after it, and both files are read before it goes.
// A status of -1 means that no normal exit was seen, for example after a signal.
ProgramRun RunProgram(const std::vector<std::string>& argv, std::chrono::seconds limit,
                      const std::string& cwd) {
    support::TempDir dir;
    support::ChildProcess proc(argv, cwd.empty() ? dir.path() : cwd, dir / "out", dir / "err");
    ProgramRun run;
    const auto st = proc.wait_exit(limit);
    run.status = st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
    run.out = support::read_file(dir / "out");
    run.err = support::read_file(dir / "err");
    return run;
}

// ParseResponse stores names in lower case, so ask for "content-type", not "Content-Type". A
// missing header and an empty one both give "".
std::string RawResponse::Header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
}

RawResponse ParseResponse(const std::string& bytes, bool head) {
    RawResponse r;
    r.bytes = bytes;
    const size_t end = bytes.find("\r\n\r\n");
    // Without the blank line that ends the head, only `bytes` is filled in.
    if (end == std::string::npos) return r;
    const size_t first = bytes.find("\r\n");
    r.status_line = bytes.substr(0, first);
    // The code starts at offset 9, behind "HTTP/1.1 ", and 9 + 3 digits make the minimum of 12.
    if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.c_str() + 9);
    size_t at = first + 2;
    // The last header line ends at `end` itself, which moves `at` to end + 2 and stops the loop.
    // With no headers `first` equals `end`, so the loop is never entered.
    while (at < end) {
        const size_t eol = bytes.find("\r\n", at);
        const std::string line = bytes.substr(at, eol - at);
        const size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        // When a header is repeated, its last value wins.
        r.headers[name] = value;
        at = eol + 2;
    }
    // Behind the head of a HEAD answer there must be nothing: all is kept.
    r.body = bytes.substr(end + 4);
    // Bytes beyond the stated length are cut from the body but remain in `bytes`. A body that is
    // too short stays short, so a test can notice it.
    if (!head && r.Has("content-length")) {
        const size_t length = std::stoull(r.Header("content-length"));
        if (r.body.size() > length) r.body.resize(length);
    }
    return r;
}

// An empty result can mean a failed connection as well as a server that sent nothing. The request
// goes out as given, so malformed ones can be sent too.
std::string Exchange(int port, const std::string& request, std::chrono::milliseconds limit) {
    const int fd = support::connect_loopback(port);
    if (fd < 0) return "";
    support::send_all(fd, request);
    std::string got = support::recv_for(fd, limit);
    ::close(fd);
    return got;
}

// Each extra header must end in its own "\r\n", as in "Range: bytes=0-3\r\n", because the one
// added last is the blank line that closes the head.
std::string Request(const std::string& target, const std::string& method,
                    const std::string& extra_headers) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
           extra_headers + "\r\n";
}

}  // namespace site_test
