// The fuzz targets' document root and its model.
//
// The model is deliberately naive: it walks names in a table instead of the
// file system, so a disagreement with the server is a finding, not an echo.
#include "fuzz/doc_tree.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "http/resolve.h"

namespace fuzz {

namespace {

// Keys are paths relative to root, without a leading slash; the links are kept out and resolved by
// lookup.
std::map<std::string, Node> model;
// Links of the tree's top level and the names they stand for.
const std::map<std::string, std::string> links = {{"link", "index.html"},
                                                  {"dirlink", "dir"},
                                                  {"closedlink", "closed"},
                                                  {"closedfile", "closed/b.html"},
                                                  {"passfile", "passonly/c.html"}};
// Empty until make_doc_tree has made the folder, which is also how a second call knows there is
// nothing left to do.
std::string root;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "doc tree: cannot %s\n", what.c_str());
        std::abort();
    }
}

// The parent folder must have been added first. Everything is created with modes that let the
// owner fill it; the mode asked for goes only into the model, and make_doc_tree applies it at the
// end.
void add(const std::string& name, NodeKind kind, mode_t mode, const std::string& content = "") {
    const std::string path = root + "/" + name;
    if (kind == NodeKind::Folder) {
        check(mkdir(path.c_str(), 0700) == 0, "make " + path);
    } else if (kind == NodeKind::Fifo) {
        check(mkfifo(path.c_str(), 0600) == 0, "make " + path);
    } else {
        FILE* f = std::fopen(path.c_str(), "wb");
        check(f != nullptr, "write " + path);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    model[name] = Node{kind, mode, content};
}

void remove_tree() {
    // With an error code remove_all reports a failure instead of throwing, which inside an exit
    // handler would end in terminate.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

// The node that `path` (relative, components split at '/') names, or null;
// like stat, a name behind anything but a folder names nothing.
const Node* lookup(const std::string& path) {
    // The root has no entry in the model, so this stands in for it, with the mode make_doc_tree
    // gives the real folder. It is static because its address is returned.
    static const Node root_node{NodeKind::Folder, 0755, ""};
    const Node* node = &root_node;
    std::string at;
    size_t begin = 0;
    for (;;) {
        const size_t end = path.find('/', begin);
        const std::string part = path.substr(begin, end == std::string::npos ? end : end - begin);
        const bool last = end == std::string::npos;
        if (!(last && part.empty() && begin == 0)) {
            // The empty part after a trailing slash comes through here too: "dir/" still names the
            // folder, while "index.html/" names nothing.
            if (node->kind != NodeKind::Folder) return nullptr;
            if (!part.empty() && part != ".") {
                at = at.empty() ? part : at + "/" + part;
                const auto link = links.find(at);
                // The link's target replaces the whole path so far and later parts are added to
                // it: "dirlink/a.html" becomes "dir", then "dir/a.html". The result is not looked
                // up as a link again, so a link to a link would need a loop here.
                if (link != links.end()) at = link->second;
                const auto found = model.find(at);
                if (found == model.end()) return nullptr;
                node = &found->second;
            }
        }
        if (last) return node;
        begin = end + 1;
    }
}

// Whether the folders the text of the link that `path` starts with names
// let others pass, as the target's own folders must; true without a link.
// The tree's links are all at its top, so the walk always meets one first.
bool link_passes(const std::string& path) {
    size_t begin = 0;
    while (begin < path.size()) {
        const size_t end = std::min(path.find('/', begin), path.size());
        const std::string part = path.substr(begin, end - begin);
        begin = end + 1;
        if (part.empty() || part == ".") continue;
        const auto link = links.find(part);
        if (link == links.end()) return true;
        // Only folders before a slash in the target count. "closedfile" stands for
        // "closed/b.html", so "closed" (0700) is checked and fails; "passfile" goes through
        // "passonly" (0711) and passes; "dirlink" has no slash and nothing to check.
        for (size_t i = link->second.find('/'); i != std::string::npos;
             i = link->second.find('/', i + 1)) {
            const Node* folder = lookup(link->second.substr(0, i));
            if (folder != nullptr && !(folder->mode & S_IXOTH)) return false;
        }
        return true;
    }
    return true;
}

}  // namespace

const std::map<std::string, Node>& make_doc_tree() {
    if (!root.empty()) return model;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-tree-XXXXXX";
    check(mkdtemp(pattern.data()) != nullptr, "make a temporary folder");
    root = pattern;
    // mkdtemp makes the folder 0700, which would shut others out of the whole tree.
    check(chmod(root.c_str(), 0755) == 0, "open up " + root);
    std::atexit(remove_tree);

    std::string big;
    // A fixed seed gives the same 200000 letters in every run, so a saved input meets the same
    // content again. The unsigned product wraps by definition, and the shift drops the low bits,
    // which repeat soonest in such a generator.
    uint32_t x = 12345;
    for (int i = 0; i < 200000; ++i) {
        x = x * 1103515245 + 12345;
        big += static_cast<char>('a' + (x >> 16) % 26);
    }
    add("index.html", NodeKind::File, 0644, "<html><body>index</body></html>\n");
    add("big.html", NodeKind::File, 0644, big);
    add("empty.html", NodeKind::File, 0644);
    add("private.html", NodeKind::File, 0640, "private\n");
    add("a..b", NodeKind::File, 0644, "dots\n");
    // The question mark is part of this file's name; the model never splits off a query.
    add("index.html?v=2", NodeKind::File, 0644, "query\n");
    add("dir", NodeKind::Folder, 0755);
    add("dir/a.html", NodeKind::File, 0644, "in dir\n");
    add("dir/sub", NodeKind::Folder, 0755);
    add("dir/sub/d.html", NodeKind::File, 0644, "deeper\n");
    add("closed", NodeKind::Folder, 0700);
    add("closed/b.html", NodeKind::File, 0644, "behind a closed folder\n");
    add("passonly", NodeKind::Folder, 0711);
    add("passonly/c.html", NodeKind::File, 0644, "behind a pass-only folder\n");
    add("readonly", NodeKind::Folder, 0754);
    add("readonly/e.html", NodeKind::File, 0644, "behind a folder others may list only\n");
    add("fifo", NodeKind::Fifo, 0644);
    // A name that fills the path buffer to its last byte, so that longer
    // targets are cut to it.
    const size_t fill = 199 - root.size() - 1;
    // With a root of 21 characters the name has 177, so root, slash and name make 199 and the
    // terminating zero is the 200th byte.
    add(std::string(fill, 'L'), NodeKind::File, 0644, "long name\n");
    for (const auto& [name, target] : links) {
        check(symlink(target.c_str(), (root + "/" + name).c_str()) == 0, "link " + name);
    }
    // Modes last: a folder closed early could not have been filled.
    for (auto it = model.rbegin(); it != model.rend(); ++it) {
        // Reverse name order reaches "dir/sub/d.html" before "dir/sub" and that before "dir". An
        // explicit chmod also sets the exact bits whatever the umask took away at creation.
        check(chmod((root + "/" + it->first).c_str(), it->second.mode) == 0, "chmod " + it->first);
    }
    // root must not change after this, or the pointer handed out here would dangle.
    target_loop().doc_root = root.c_str();
    return model;
}

loop_context& target_loop() {
    static loop_context loop;
    return loop;
}

void start_target() {
    // Only stdout is silenced; the messages of check go to stderr and stay visible.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    make_doc_tree();
}

int expected_status(const char* target, const Node** served) {
    return expected_status(target, served, RESOLVE_PATH_SIZE);
}

// The first rule that applies decides, so the order of the checks is part of the model. The tree
// must exist already, since the root's length sets the cut, and target must start with a slash,
// because its first character is dropped unseen. served stays null unless the answer is 200.
int expected_status(const char* target, const Node** served, size_t path_size) {
    *served = nullptr;
    // What is left for the target after the root and the terminating zero: a path_size of 200 and
    // a root of 21 characters leave 178, slash included.
    const size_t room = path_size - 1 - root.size();
    const std::string cut(target, strnlen(target, room));
    for (size_t at = cut.find("/.."); at != std::string::npos; at = cut.find("/..", at + 1)) {
        // Two dots count only as a whole component: "/dir/.." and "/../x" are refused, "/..x" and
        // "/a..b" are not. Dots beyond the cut are never seen.
        if (at + 3 == cut.size() || cut[at + 3] == '/') return 403;
    }
    // Every folder named before a slash must let others pass; a name that
    // is no folder leaves the answer to the lookup of the whole path.
    const std::string path = cut.substr(1);
    if (!link_passes(path)) return 403;
    size_t begin = 0;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        const std::string part = path.substr(begin, i - begin);
        begin = i + 1;
        if (part.empty() || part == ".") continue;
        // Looking up the whole prefix follows links as well, so "closedlink/b.html" is refused at
        // "closed". A missing name behind a closed folder is therefore 403, not 404.
        const Node* folder = lookup(path.substr(0, i));
        if (folder == nullptr || folder->kind != NodeKind::Folder) break;
        if (!(folder->mode & S_IXOTH)) return 403;
    }
    const Node* node = lookup(path);
    if (node == nullptr) return 404;
    // Read permission comes before the kind: "passonly" (0711) is 403, while "dir" (0755) is 400
    // as a folder. The fifo is readable and gets its 403 from the kind.
    if (!(node->mode & S_IROTH)) return 403;
    if (node->kind == NodeKind::Folder) return 400;
    if (node->kind != NodeKind::File) return 403;
    *served = node;
    return 200;
}

bool is_some_file(const std::string& body) {
    for (const auto& [name, node] : model) {
        // An empty body matches too, through empty.html.
        if (node.kind == NodeKind::File && node.content == body) return true;
    }
    return false;
}

const std::string& error_body(int status) {
    static const std::map<int, std::string> bodies = {
        {400, "Your request has bad syntax or is inherently impossible to satisfy.\n"},
        {403, "You do not have permission to get file from this server.\n"},
        {404, "The requested file was not found on this server.\n"},
        {500, "There was an unusual problem serving the requested file.\n"}};
    static const std::string none;
    const auto it = bodies.find(status);
    // A status outside the table gives the empty string; both statics outlive the returned
    // reference.
    return it == bodies.end() ? none : it->second;
}

// The state is seeded from the input's bytes alone, so the same input always yields the same
// series of cuts and a finding can be replayed.
Cuts::Cuts(const uint8_t* data, size_t size) : state_(1469598103934665603ull) {
    for (size_t i = 0; i < size; ++i) state_ = (state_ ^ data[i]) * 1099511628211ull;
}

size_t Cuts::next(size_t limit) {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // The result lies in 1..limit, so a cut always makes progress; 0 comes back only for a limit
    // of 0, which also avoids dividing by it. With limit 10, a remainder of 9 gives 10.
    return limit == 0 ? 0 : 1 + static_cast<size_t>(z % limit);
}

// Input is read up to its first zero byte, either as a request line or, without a blank in its
// first line, as a bare target.
std::string target_of(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data),
                            strnlen(reinterpret_cast<const char*>(data), size));
    std::string target = bytes;
    const size_t space = bytes.find_first_of(" \t");
    const size_t line_end = bytes.find_first_of("\r\n");
    // A missing line end is npos, the largest value, so the comparison still holds. In "GET /dir/
    // HTTP/1.1" the blanks are at 3 and 9, which leaves the five characters "/dir/".
    if (space != std::string::npos && space < line_end) {
        const size_t end = bytes.find_first_of(" \t\r\n", space + 1);
        target = bytes.substr(space + 1, end == std::string::npos ? end : end - space - 1);
    }
    if (strncasecmp(target.c_str(), "http://", 7) == 0) {
        const size_t slash = target.find('/', 7);
        target = slash == std::string::npos ? "" : target.substr(slash);
    }
    // This gives expected_status the leading slash it relies on.
    if (target.empty() || target[0] != '/') target = "/" + target;
    return target;
}

}  // namespace fuzz
