// Resolving a target: the path is built and cut, `..` is refused before
// anything is looked up, then the folders below the root are walked one
// descriptor at a time, links followed by hand on the same terms, and the
// file is opened before any rule is applied to it, so that no name swapped
// in between can be served past the rules.
//
// Runs on a worker; release_mapping on whichever thread ends the response.
#include "http/resolve.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "http/target_decode.h"

const char* const BUILT_IN_DOC_ROOT = DOC_ROOT;

namespace {

// The one place an errno of the lookup becomes an answer. A name that is not
// there, or cannot be reached, is missing, as a failed lookup always was;
// running out of descriptors or memory is the server's fault.
HTTP_CODE outcome_of(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
        case EACCES:
            return RESOURCE_MISSING;
        default:
            return SERVER_FAULT;
    }
}

// A descriptor closed on every way out of the walk.
class owned_fd {
  public:
    explicit owned_fd(int fd) : fd_(fd) {}
    ~owned_fd() {
        if (fd_ >= 0) close(fd_);
    }
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// The rules for what was opened, in their fixed order: others' read bit
// before the kind, so a folder others may not read is refused, not 400.
HTTP_CODE judge(const struct stat& st) {
    // Others' read bit, not the server's own rights, decides.
    if (!(st.st_mode & S_IROTH)) return RESOURCE_DENIED;
    if (S_ISDIR(st.st_mode)) return REQUEST_MALFORMED;
    // FIFOs, devices and sockets are no documents.
    if (!S_ISREG(st.st_mode)) return RESOURCE_DENIED;
    return RESOURCE_MAPPED;
}

HTTP_CODE map_opened(int fd, map_cache* cache, resolved* out) {
    const map_cache::result mapped =
        cache != nullptr ? cache->acquire(fd, out->st) : map_cache::map_file(fd, out->st);
    if (mapped.what == map_cache::outcome::failed) return SERVER_FAULT;
    out->st.st_size = mapped.size;
    out->map = mapped.addr;
    out->entry = mapped.entry;
    return RESOURCE_MAPPED;
}

// The kernel's own bound on the links one lookup may follow (MAXSYMLINKS).
constexpr int LINKS_MAX = 40;
// Folders from the root up to "/" that a walk can tell apart; the ancestors
// of a root deeper than this are judged like any folder outside it.
constexpr int ROOT_CHAIN_MAX = 64;

// Where a folder lies to the document root: 1 and more the folders below it
// (how deep), 0 the root itself, or one of these.
constexpr int ABOVE_ROOT = -1;  // a folder the root lies in
constexpr int ELSEWHERE = -2;   // neither the root, nor in it, nor above it

// "Others may read it" means others may reach it too: every folder between
// the document root and the file must let others pass (S_IXOTH), whoever
// the server runs as. The root itself and what lies above it are the
// operator's choice and are not looked at.
//
// A link is followed here by hand, name by name, never by the kernel: the
// kernel checks the server's own rights on the folders a link leads
// through, and root's, or the root owner's, pass folders closed to others.
// So the folders a link's text names are judged as the target's own are,
// each on the descriptor it was opened as, and links met on the way are
// followed the same way.
//
// Runs on the resolving thread alone; the root's descriptor stays the
// caller's and open while the walk lives.
class folder_walk {
  public:
    explicit folder_walk(int root_fd) : root_fd_(root_fd), held_(-1), at_(root_fd) {}

    // The folder the walk stands in.
    int folder() const { return at_; }
    // It is the root or lies below it.
    bool inside() const { return depth_ >= 0; }
    // The last enter_named or open_last met a link.
    bool followed_link() const { return followed_; }

    // Enters the folder `name` that the target names in the folder the walk
    // stands in. False with the answer in `*code`.
    bool enter_named(const char* name, HTTP_CODE* code);

    struct last_name {
        // The file opened, the caller's to close; -1 when there is none.
        int fd;
        // The name led to a folder as a link's end ("sub/", ".."), and the
        // walk stands in it.
        bool folder_end;
        // Without either: the answer. A name that could not be opened is
        // judged by its status, which is left in the caller's `st`.
        HTTP_CODE code;
    };
    // Opens the last name of the target with `flags` in the folder the walk
    // stands in.
    last_name open_last(const char* name, int flags, struct stat* st);

  private:
    enum class step { down, up, top };
    // Stands in `fd`, a folder reached from the one the walk stands in by
    // `how`; a folder entered by name must let others pass unless it is the
    // root or above it (the target's own names are always judged).
    bool arrive(int fd, step how, bool named_by_target, HTTP_CODE* code);
    int place_of(const struct stat& st);
    // The link's text, or false with the answer in `*code`; `*not_link`
    // when the name is no link at all.
    bool read_link(const char* name, size_t* length, bool* not_link, HTTP_CODE* code);
    // Walks the names of text_[0..length) from the folder the walk stands
    // in; for the target's last name (`last_flags` >= 0) the last of them is
    // opened, else entered.
    bool follow(size_t length, int last_flags, struct stat* st, last_name* last, HTTP_CODE* code);

    int root_fd_;
    owned_fd held_;
    int at_;
    int depth_ = 0;
    bool followed_ = false;
    int links_ = 0;
    // The root and the folders above it, nearest first; filled at the first
    // step that leaves what lies below the root.
    int chain_length_ = -1;
    dev_t chain_dev_[ROOT_CHAIN_MAX];
    ino_t chain_ino_[ROOT_CHAIN_MAX];
    char text_[PATH_MAX];
    char pending_[PATH_MAX];
};

bool folder_walk::arrive(int fd, step how, bool named_by_target, HTTP_CODE* code) {
    owned_fd next(fd);
    struct stat st;
    if (fstat(fd, &st) < 0) {
        *code = SERVER_FAULT;
        return false;
    }
    int depth = ELSEWHERE;
    if (how == step::down && depth_ >= 0) {
        depth = depth_ + 1;
    } else if (how == step::up && depth_ >= 1) {
        depth = depth_ - 1;
    } else {
        depth = place_of(st);
    }
    const bool operators_choice = depth == 0 || depth == ABOVE_ROOT;
    if (how == step::down && (named_by_target || !operators_choice) && !(st.st_mode & S_IXOTH)) {
        *code = RESOURCE_DENIED;
        return false;
    }
    held_.reset(next.release());
    at_ = fd;
    depth_ = depth;
    return true;
}

int folder_walk::place_of(const struct stat& st) {
    if (chain_length_ < 0) {
        chain_length_ = 0;
        struct stat up;
        int fd = root_fd_;
        owned_fd held(-1);
        while (chain_length_ < ROOT_CHAIN_MAX && fstat(fd, &up) == 0) {
            // "/" is its own parent.
            if (chain_length_ > 0 && up.st_dev == chain_dev_[chain_length_ - 1] &&
                up.st_ino == chain_ino_[chain_length_ - 1]) {
                break;
            }
            chain_dev_[chain_length_] = up.st_dev;
            chain_ino_[chain_length_] = up.st_ino;
            ++chain_length_;
            fd = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) break;
            held.reset(fd);
        }
    }
    for (int i = 0; i < chain_length_; ++i) {
        if (st.st_dev == chain_dev_[i] && st.st_ino == chain_ino_[i]) {
            return i == 0 ? 0 : ABOVE_ROOT;
        }
    }
    return ELSEWHERE;
}

bool folder_walk::read_link(const char* name, size_t* length, bool* not_link, HTTP_CODE* code) {
    *not_link = false;
    const ssize_t n = readlinkat(at_, name, text_, sizeof text_);
    if (n < 0) {
        const int err = errno;
        *not_link = err == EINVAL;
        *code = outcome_of(err);
        return false;
    }
    // An empty text names nothing; a full buffer may have cut the text.
    if (n == 0 || static_cast<size_t>(n) == sizeof text_) {
        *code = RESOURCE_MISSING;
        return false;
    }
    if (++links_ > LINKS_MAX) {
        *code = outcome_of(ELOOP);
        return false;
    }
    followed_ = true;
    *length = static_cast<size_t>(n);
    return true;
}

bool folder_walk::follow(size_t length, int last_flags, struct stat* st, last_name* last,
                         HTTP_CODE* code) {
    std::memcpy(pending_, text_, length);
    pending_[length] = '\0';
    size_t pos = 0;
    for (;;) {
        // An absolute text starts over at "/": a link met in the middle has
        // its text put in front of the names still to walk.
        if (pos == 0 && pending_[0] == '/') {
            const int top = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (top < 0) {
                *code = outcome_of(errno);
                return false;
            }
            if (!arrive(top, step::top, false, code)) return false;
        }
        while (pending_[pos] == '/') ++pos;
        // A text that ends in a slash, a dot or two ends at a folder.
        if (pending_[pos] == '\0') break;
        size_t end = pos;
        while (pending_[end] != '\0' && pending_[end] != '/') ++end;
        const bool is_last = pending_[end] == '\0';
        const char separator = pending_[end];
        pending_[end] = '\0';
        const char* name = pending_ + pos;
        if (std::strcmp(name, ".") == 0) {
            pending_[end] = separator;
            pos = end;
            continue;
        }
        if (std::strcmp(name, "..") == 0) {
            const int up = openat(at_, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            pending_[end] = separator;
            if (up < 0) {
                *code = outcome_of(errno);
                return false;
            }
            if (!arrive(up, step::up, false, code)) return false;
            pos = end;
            continue;
        }
        const bool open_as_file = is_last && last_flags >= 0;
        const int fd = open_as_file
                           ? openat(at_, name, last_flags | O_NOFOLLOW)
                           : openat(at_, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            pending_[end] = separator;
            if (open_as_file) {
                *last = last_name{fd, false, RESOURCE_MAPPED};
                return true;
            }
            if (!arrive(fd, step::down, false, code)) return false;
            pos = end;
            continue;
        }
        const int err = errno;
        // A link named with O_NOFOLLOW fails with ELOOP, or with ENOTDIR
        // when a folder was asked for.
        size_t text_length = 0;
        bool not_link = err != ELOOP && err != ENOTDIR;
        if (!not_link && read_link(name, &text_length, &not_link, code)) {
            // The separator and the names behind it stay to be walked.
            const size_t rest = is_last ? 0 : 1 + std::strlen(pending_ + end + 1);
            if (text_length + rest >= sizeof pending_) {
                *code = outcome_of(ENAMETOOLONG);
                return false;
            }
            pending_[end] = separator;
            std::memmove(pending_ + text_length, pending_ + end, rest + 1);
            std::memcpy(pending_, text_, text_length);
            pos = 0;
            continue;
        }
        if (!not_link) return false;
        *code = outcome_of(err);
        // Sockets, and whatever the server itself may not open, fail here;
        // the rules still decide what the answer is, from the status of the
        // name. Nothing is served from it, so a name changed meanwhile costs
        // nothing. A file the rules allow but that cannot be opened is the
        // server's fault.
        if (open_as_file && fstatat(at_, name, st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISLNK(st->st_mode)) {
            const HTTP_CODE verdict = judge(*st);
            *code = verdict == RESOURCE_MAPPED ? SERVER_FAULT : verdict;
        }
        if (open_as_file) {
            *last = last_name{-1, false, *code};
            return true;
        }
        return false;
    }
    *last = last_name{-1, true, RESOURCE_MAPPED};
    return true;
}

bool folder_walk::enter_named(const char* name, HTTP_CODE* code) {
    followed_ = false;
    const int fd = openat(at_, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return arrive(fd, step::down, true, code);
    const int err = errno;
    size_t length = 0;
    bool not_link = err != ELOOP && err != ENOTDIR;
    if (!not_link && read_link(name, &length, &not_link, code)) {
        last_name unused{};
        return follow(length, -1, nullptr, &unused, code);
    }
    if (not_link) *code = outcome_of(err);
    return false;
}

folder_walk::last_name folder_walk::open_last(const char* name, int flags, struct stat* st) {
    followed_ = false;
    // Walked as a text of one name: a link's text then takes its place.
    const size_t length = std::strlen(name);
    std::memcpy(text_, name, length);
    HTTP_CODE code = SERVER_FAULT;
    last_name last{-1, false, SERVER_FAULT};
    if (!follow(length, flags, st, &last, &code)) return last_name{-1, false, code};
    return last;
}

// Opens the last name of the target in the folder the walk stands in and
// judges it; an empty name is that folder itself.
HTTP_CODE open_and_judge(folder_walk& walk, const char* name, map_cache* cache, resolved* out) {
    if (name[0] == '\0') {
        if (fstat(walk.folder(), &out->st) < 0) return SERVER_FAULT;
        return judge(out->st);
    }
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and
    // is refused for its kind right after.
    const folder_walk::last_name last =
        walk.open_last(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, &out->st);
    if (last.folder_end) {
        if (fstat(walk.folder(), &out->st) < 0) return SERVER_FAULT;
        return judge(out->st);
    }
    if (last.fd < 0) return last.code;
    const owned_fd file(last.fd);
    if (fstat(file.get(), &out->st) < 0) return SERVER_FAULT;
    const HTTP_CODE verdict = judge(out->st);
    // Nothing to map: the response carries the header alone.
    if (verdict != RESOURCE_MAPPED || out->st.st_size == 0) return verdict;
    // The mapping stays valid once the descriptor is closed: no file stays
    // open while the response is sent.
    return map_opened(file.get(), cache, out);
}

// Walks the folders of path[root_len..] (each name before a slash) with
// `enter(name, &code)`, which answers false and a code when the walk may
// not go on. True with `*last` at the last name; false with the answer in
// `*refused`. The path is whole again on return.
template <typename Enter>
bool walk_folders(char* path, size_t root_len, size_t* last, const Enter& enter,
                  HTTP_CODE* refused) {
    size_t segment = root_len + 1;  // behind the target's leading slash
    for (size_t i = segment; path[i] != '\0'; ++i) {
        if (path[i] != '/') continue;
        const size_t length = i - segment;
        const char* name = path + segment;
        // An empty or "." segment names the folder already checked.
        const bool same_folder = length == 0 || (length == 1 && name[0] == '.');
        segment = i + 1;
        if (same_folder) continue;
        path[i] = '\0';
        const bool entered = enter(name, refused);
        path[i] = '/';
        if (!entered) return false;
    }
    *last = segment;
    return true;
}

// The site build's rule for links: followed only to what lies inside the
// root. A link's end that cannot be reached is missing when it leads
// nowhere, else refused, so nothing outside is told apart.
HTTP_CODE site_link_refusal(HTTP_CODE code) {
    return code == RESOURCE_MISSING ? RESOURCE_MISSING : RESOURCE_DENIED;
}

// Enters a folder the target names, in the site build: a link may lead
// only to what lies inside the root.
bool enter_inside(folder_walk& walk, const char* name, HTTP_CODE* code) {
    if (!walk.enter_named(name, code)) {
        if (walk.followed_link()) *code = site_link_refusal(*code);
        return false;
    }
    if (walk.inside()) return true;
    *code = RESOURCE_DENIED;
    return false;
}

constexpr char INDEX_NAME[] = "index.html";

// The last name in the site build: a file is judged and mapped, a folder
// named without its slash is redirected, and a folder named with it (or the
// root) serves its index, or 403 when it has none. `path_len` is the length
// of the whole path; the index's name is added to it.
// `kept_fd`, when not null, receives the descriptor of a file that may be
// served instead of it being closed.
HTTP_CODE site_open_and_judge(folder_walk& walk, char (&path)[SITE_PATH_SIZE], size_t last,
                              size_t path_len, map_cache* cache, resolved* out, int* kept_fd) {
    const char* name = path + last;
    const bool folder_itself = name[0] == '\0' || std::strcmp(name, ".") == 0;
    if (folder_itself) {
        if (fstat(walk.folder(), &out->st) < 0) return SERVER_FAULT;
        if (!(out->st.st_mode & S_IROTH)) return RESOURCE_DENIED;
        const size_t at = name[0] == '\0' ? path_len : path_len - 1;
        if (at + sizeof INDEX_NAME > SITE_PATH_SIZE) {
            out->site.status = 414;
            return REQUEST_MALFORMED;
        }
        std::memcpy(path + at, INDEX_NAME, sizeof INDEX_NAME);
        name = path + at;
    }
    const folder_walk::last_name opened =
        walk.open_last(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, &out->st);
    owned_fd file(opened.fd);
    HTTP_CODE refused = REQUEST_COMPLETE;
    if (opened.fd < 0 && !opened.folder_end) {
        refused = walk.followed_link() ? site_link_refusal(opened.code) : opened.code;
        // A folder without an index is refused, not missing.
        if (folder_itself && refused == RESOURCE_MISSING) refused = RESOURCE_DENIED;
    } else if (walk.followed_link() && !walk.inside()) {
        refused = RESOURCE_DENIED;
    }
    if (refused != REQUEST_COMPLETE) {
        std::memset(&out->st, 0, sizeof out->st);
        return refused;
    }
    if (fstat(opened.folder_end ? walk.folder() : file.get(), &out->st) < 0) return SERVER_FAULT;
    if (S_ISDIR(out->st.st_mode)) {
        if (!(out->st.st_mode & S_IROTH) || folder_itself) return RESOURCE_DENIED;
        out->site.status = 301;
        return REQUEST_MALFORMED;
    }
    const HTTP_CODE verdict = judge(out->st);
    if (verdict != RESOURCE_MAPPED) return verdict;
    const HTTP_CODE mapped =
        out->st.st_size == 0 ? RESOURCE_MAPPED : map_opened(file.get(), cache, out);
    if (mapped == RESOURCE_MAPPED && kept_fd != nullptr && opened.fd >= 0) {
        *kept_fd = file.release();
    }
    return mapped;
}

// A name longer than a file system takes is refused as too long before
// anything is looked up, whether or not it exists.
bool names_fit(const char* path) {
    size_t name = 0;
    for (const char* p = path; *p != '\0'; ++p) {
        name = *p == '/' ? 0 : name + 1;
        if (name > NAME_MAX) return false;
    }
    return true;
}

}  // namespace

HTTP_CODE resolve(const char* root, const char* target, char (&path)[RESOLVE_PATH_SIZE],
                  map_cache* cache, resolved* out) {
    std::memset(out, 0, sizeof *out);
    const size_t root_len = strnlen(root, RESOLVE_PATH_SIZE - 1);
    std::memcpy(path, root, root_len);
    // strncpy pads with zeros, and the last byte of path is never written:
    // the path is always terminated, and a longer target is cut.
    std::strncpy(path + root_len, target, RESOLVE_PATH_SIZE - 1 - root_len);

    // Refused before anything is looked up, so no answer reveals what lies
    // outside the document root.
    for (const char* seg = std::strstr(path + root_len, "/.."); seg != nullptr;
         seg = std::strstr(seg + 1, "/..")) {
        if (seg[3] == '/' || seg[3] == '\0') return RESOURCE_DENIED;
    }

    path[root_len] = '\0';
    const owned_fd root_fd(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    path[root_len] = '/';
    if (root_fd.get() < 0) return outcome_of(errno);
    folder_walk walk(root_fd.get());

    size_t last = 0;
    HTTP_CODE refused = REQUEST_COMPLETE;
    const auto enter = [&walk](const char* name, HTTP_CODE* code) {
        return walk.enter_named(name, code);
    };
    if (!walk_folders(path, root_len, &last, enter, &refused)) return refused;
    return open_and_judge(walk, path + last, cache, out);
}

HTTP_CODE resolve_site(const char* root, const char* target, char (&path)[SITE_PATH_SIZE],
                       map_cache* cache, resolved* out, open_files* files) {
    std::memset(out, 0, sizeof *out);
    const size_t root_len = strnlen(root, SITE_PATH_SIZE - 1);
    std::memcpy(path, root, root_len);
    const decoded_target decoded =
        decode_target(target, path + root_len, SITE_PATH_SIZE - root_len);
    out->site.raw_path = target;
    out->site.raw_path_length = decoded.raw_path_length;
    out->site.query = decoded.query;
    out->site.query_length = decoded.query_length;
    target_verdict verdict = decoded.verdict;
    if ((verdict == target_verdict::ok || verdict == target_verdict::outside_root) &&
        !names_fit(path + root_len)) {
        verdict = target_verdict::too_long;
    }
    switch (verdict) {
        case target_verdict::ok:
            break;
        case target_verdict::malformed:
            return REQUEST_MALFORMED;
        // Refused before anything is looked up, whatever the spelling.
        case target_verdict::outside_root:
            return RESOURCE_DENIED;
        case target_verdict::too_long:
            out->site.status = 414;
            return REQUEST_MALFORMED;
    }

    const size_t path_len = root_len + decoded.length;
    // The decoded path, root included, names the walk: the same text walks
    // the same way while the folders on it stay as they are.
    const std::string_view key(path, path_len);
    open_files::found hit{};
    if (files != nullptr && files->find(key, &hit)) {
        std::memcpy(path, hit.path.data(), hit.path.size());
        path[hit.path.size()] = '\0';
        out->st = hit.st;
        return out->st.st_size == 0 ? RESOURCE_MAPPED : map_opened(hit.fd, cache, out);
    }

    // Taken before the walk: a folder's index may be written over its end.
    char key_copy[SITE_PATH_SIZE];
    if (files != nullptr) std::memcpy(key_copy, path, path_len);

    path[root_len] = '\0';
    const owned_fd root_fd(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    path[root_len] = '/';
    if (root_fd.get() < 0) return outcome_of(errno);
    folder_walk walk(root_fd.get());

    size_t last = 0;
    HTTP_CODE refused = REQUEST_COMPLETE;
    const auto enter = [&walk](const char* name, HTTP_CODE* code) {
        return enter_inside(walk, name, code);
    };
    if (!walk_folders(path, root_len, &last, enter, &refused)) return refused;
    // Only a file that may be served is kept: refusals and misses are
    // walked each time, so that a file put in place is found at once.
    int kept_fd = -1;
    const HTTP_CODE ret = site_open_and_judge(walk, path, last, path_len, cache, out,
                                              files != nullptr ? &kept_fd : nullptr);
    if (kept_fd >= 0) {
        files->keep(std::string_view(key_copy, path_len), kept_fd, out->st,
                    std::string_view(path, std::strlen(path)));
    }
    return ret;
}

void release_mapping(char* map, map_entry* entry, off_t size) {
    if (map == nullptr) return;
    // A kept mapping is only let go of: the cache unmaps it, off this
    // thread, once no response reads from it.
    if (entry != nullptr) {
        map_cache::release(entry);
    } else {
        munmap(map, static_cast<size_t>(size));
    }
}

namespace {

// A sibling's status makes it one to serve: a file others may read, not
// empty (no compressed form of anything), and no older than the file (an
// older one was left behind by an update of the file).
bool sibling_serves(const struct stat& st, const timespec& not_older_than) {
    const timespec& made = st.st_mtim;
    const bool current =
        made.tv_sec > not_older_than.tv_sec ||
        (made.tv_sec == not_older_than.tv_sec && made.tv_nsec >= not_older_than.tv_nsec);
    return judge(st) == RESOURCE_MAPPED && st.st_size > 0 && current;
}

}  // namespace

content_coding resolve_sibling(const char* root, const char* path, const accepted_codings& codings,
                               const timespec& not_older_than, map_cache* cache, resolved* out,
                               open_files* files) {
    std::memset(out, 0, sizeof *out);
    const size_t root_len = strnlen(root, SITE_PATH_SIZE - 1);
    const size_t path_len = strnlen(path, SITE_PATH_SIZE);
    if (codings.count == 0 || path_len >= SITE_PATH_SIZE || path_len <= root_len) {
        return content_coding::identity;
    }
    char walked[SITE_PATH_SIZE];
    std::memcpy(walked, path, path_len + 1);
    if (files != nullptr) {
        // A sibling kept open is served without a walk, as the file is.
        char key[SITE_PATH_SIZE];
        for (int i = 0; i < codings.count; ++i) {
            const int n =
                std::snprintf(key, sizeof key, "%s%s", path, coding_file_suffix(codings.best[i]));
            if (n <= 0 || static_cast<size_t>(n) >= sizeof key) continue;
            open_files::found hit{};
            if (!files->find(std::string_view(key, static_cast<size_t>(n)), &hit)) continue;
            out->st = hit.st;
            if (sibling_serves(out->st, not_older_than) &&
                map_opened(hit.fd, cache, out) == RESOURCE_MAPPED) {
                return codings.best[i];
            }
            std::memset(out, 0, sizeof *out);
        }
    }
    walked[root_len] = '\0';
    const owned_fd root_fd(open(walked, O_PATH | O_DIRECTORY | O_CLOEXEC));
    walked[root_len] = '/';
    if (root_fd.get() < 0) return content_coding::identity;
    for (int i = 0; i < codings.count; ++i) {
        const content_coding coding = codings.best[i];
        // The same walk as the file's, so a sibling is served only where
        // the file itself would be; anew for each name, since a link met at
        // the last name moves the walk.
        folder_walk walk(root_fd.get());
        size_t last = 0;
        HTTP_CODE refused = REQUEST_COMPLETE;
        const auto enter = [&walk](const char* name, HTTP_CODE* code) {
            return enter_inside(walk, name, code);
        };
        if (!walk_folders(walked, root_len, &last, enter, &refused)) {
            return content_coding::identity;
        }
        char name[NAME_MAX + 1];
        const int n =
            std::snprintf(name, sizeof name, "%s%s", walked + last, coding_file_suffix(coding));
        if (n <= 0 || static_cast<size_t>(n) >= sizeof name) continue;
        const folder_walk::last_name opened =
            walk.open_last(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, &out->st);
        owned_fd file(opened.fd);
        const bool reached = opened.fd >= 0 && !(walk.followed_link() && !walk.inside());
        if (!reached || fstat(file.get(), &out->st) < 0) {
            std::memset(out, 0, sizeof *out);
            continue;
        }
        if (sibling_serves(out->st, not_older_than) &&
            map_opened(file.get(), cache, out) == RESOURCE_MAPPED) {
            if (files != nullptr) {
                // Kept under the name the walk was asked for, whatever link
                // it went through, as the file's own entry is.
                char key[SITE_PATH_SIZE];
                const int key_len =
                    std::snprintf(key, sizeof key, "%s%s", path, coding_file_suffix(coding));
                if (key_len > 0 && static_cast<size_t>(key_len) < sizeof key) {
                    const std::string_view kept(key, static_cast<size_t>(key_len));
                    files->keep(kept, file.release(), out->st, kept);
                }
            }
            return coding;
        }
        std::memset(out, 0, sizeof *out);
    }
    return content_coding::identity;
}
