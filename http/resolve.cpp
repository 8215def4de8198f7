// Resolving a target: the path is built and cut, `..` is refused before
// anything is looked up, then the folders below the root are walked one
// descriptor at a time and the file is opened before any rule is applied to
// it, so that no name swapped in between can be served past the rules.
//
// Runs on a worker; release_mapping on whichever thread ends the response.
#include "http/resolve.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "check/build_profile.h"
#include "http/target_decode.h"

const char* doc_root = DOC_ROOT;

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

// Opens the last name of the target in `dir` and judges it; an empty name
// is the folder `dir` itself.
HTTP_CODE open_and_judge(int dir, const char* name, map_cache* cache, resolved* out) {
    if (name[0] == '\0') {
        if (fstat(dir, &out->st) < 0) return SERVER_FAULT;
        return judge(out->st);
    }
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and
    // is refused for its kind right after.
    const owned_fd file(openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        const int err = errno;
        // Sockets, and whatever the server itself may not open, fail here;
        // the rules still decide what the answer is, from the status of the
        // name. Nothing is served from it, so a name changed meanwhile costs
        // nothing. A file the rules allow but that cannot be opened is the
        // server's fault.
        if (fstatat(dir, name, &out->st, 0) < 0) return outcome_of(err);
        const HTTP_CODE verdict = judge(out->st);
        return verdict == RESOURCE_MAPPED ? SERVER_FAULT : verdict;
    }
    if (fstat(file.get(), &out->st) < 0) return SERVER_FAULT;
    const HTTP_CODE verdict = judge(out->st);
    // Nothing to map: the response carries the header alone.
    if (verdict != RESOURCE_MAPPED || out->st.st_size == 0) return verdict;
    // The mapping stays valid once the descriptor is closed: no file stays
    // open while the response is sent.
    return map_opened(file.get(), cache, out);
}

// "Others may read it" means others may reach it too: every folder between
// the document root and the file must let others pass (S_IXOTH), whoever
// the server runs as. The root itself and what lies above it are the
// operator's choice and are not looked at. Each folder is judged on its own
// descriptor and the next name is looked up in it, so a link followed on
// the way is judged for what it leads to.
//
// Walks the folders of path[root_len..] from `*folder`, the root's
// descriptor, opening each with `open_folder(folder, name, &code)` (-1 and a
// code when it fails) and holding it in `held`. True with `*folder` on the
// last folder and `*last` at the last name; false with the answer in
// `*refused`.
template <typename OpenFolder>
bool walk_folders(char* path, size_t root_len, int* folder, owned_fd& held, size_t* last,
                  const OpenFolder& open_folder, HTTP_CODE* refused) {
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
        const int next = open_folder(*folder, name, refused);
        path[i] = '/';
        if (next < 0) return false;
        held.reset(next);
        *folder = next;
        struct stat st;
        if (fstat(next, &st) < 0) {
            *refused = SERVER_FAULT;
            return false;
        }
        if (!(st.st_mode & S_IXOTH)) {
            *refused = RESOURCE_DENIED;
            return false;
        }
    }
    *last = segment;
    return true;
}

// The site build's rule for links: followed only to what lies inside the
// root. The kernel's own name of an opened descriptor says where a link led,
// so what is judged is what was opened, whatever the link says meanwhile.
bool name_of_fd(int fd, char (&name)[PATH_MAX]) {
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(proc, name, sizeof name - 1);
    if (n < 0) return false;
    name[n] = '\0';
    return true;
}

// Unreadable names count as outside.
bool inside_root(int fd, int root_fd) {
    char root_name[PATH_MAX];
    char name[PATH_MAX];
    if (!name_of_fd(root_fd, root_name) || !name_of_fd(fd, name)) return false;
    const size_t n = std::strlen(root_name);
    if (n == 1) return name[0] == '/';  // the root is "/" itself
    return std::strncmp(name, root_name, n) == 0 && (name[n] == '\0' || name[n] == '/');
}

// Opens `name` in `dir` with `flags`: at once when it is no link, and through
// a link only when what the link leads to is inside the root (else 403). A
// link whose end cannot be opened is missing when it leads nowhere, else
// refused, so nothing outside is told apart. -1 and `*code` on failure;
// `*was_link` says whether a link was followed.
int open_inside(int root_fd, int dir, const char* name, int flags, HTTP_CODE* code,
                bool* was_link) {
    *was_link = false;
    const int fd = openat(dir, name, flags | O_NOFOLLOW);
    if (fd >= 0) return fd;
    const int err = errno;
    struct stat link;
    // A link named with O_NOFOLLOW fails with ELOOP, or with ENOTDIR when a
    // folder was asked for.
    if ((err != ELOOP && err != ENOTDIR) || fstatat(dir, name, &link, AT_SYMLINK_NOFOLLOW) < 0 ||
        !S_ISLNK(link.st_mode)) {
        *code = outcome_of(err);
        return -1;
    }
    *was_link = true;
    const int followed = openat(dir, name, flags);
    if (followed < 0) {
        *code = outcome_of(errno) == RESOURCE_MISSING ? RESOURCE_MISSING : RESOURCE_DENIED;
        return -1;
    }
    if (!inside_root(followed, root_fd)) {
        close(followed);
        *code = RESOURCE_DENIED;
        return -1;
    }
    return followed;
}

constexpr char INDEX_NAME[] = "index.html";

// The last name in the site build: a file is judged and mapped, a folder
// named without its slash is redirected, and a folder named with it (or the
// root) serves its index, or 403 when it has none. `path_len` is the length
// of the whole path; the index's name is added to it.
HTTP_CODE site_open_and_judge(int root_fd, int dir, char (&path)[RESOLVE_PATH_SIZE], size_t last,
                              size_t path_len, map_cache* cache, resolved* out) {
    const char* name = path + last;
    const bool folder_itself = name[0] == '\0' || std::strcmp(name, ".") == 0;
    if (folder_itself) {
        if (fstat(dir, &out->st) < 0) return SERVER_FAULT;
        if (!(out->st.st_mode & S_IROTH)) return RESOURCE_DENIED;
        const size_t at = name[0] == '\0' ? path_len : path_len - 1;
        if (at + sizeof INDEX_NAME > RESOLVE_PATH_SIZE) {
            out->site.status = 414;
            return REQUEST_MALFORMED;
        }
        std::memcpy(path + at, INDEX_NAME, sizeof INDEX_NAME);
        name = path + at;
    }
    HTTP_CODE code = SERVER_FAULT;
    bool was_link = false;
    const owned_fd file(open_inside(
        root_fd, dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, &code, &was_link));
    if (file.get() < 0) {
        // As in the default build: what cannot be opened is judged by the
        // status of the name, unless it is a link (already answered).
        if (!was_link && fstatat(dir, name, &out->st, AT_SYMLINK_NOFOLLOW) == 0) {
            const HTTP_CODE verdict = judge(out->st);
            code = verdict == RESOURCE_MAPPED ? SERVER_FAULT : verdict;
        }
        std::memset(&out->st, 0, sizeof out->st);
        // A folder without an index is refused, not missing.
        return folder_itself && code == RESOURCE_MISSING ? RESOURCE_DENIED : code;
    }
    if (fstat(file.get(), &out->st) < 0) return SERVER_FAULT;
    if (S_ISDIR(out->st.st_mode)) {
        if (!(out->st.st_mode & S_IROTH) || folder_itself) return RESOURCE_DENIED;
        out->site.status = 301;
        return REQUEST_MALFORMED;
    }
    const HTTP_CODE verdict = judge(out->st);
    if (verdict != RESOURCE_MAPPED || out->st.st_size == 0) return verdict;
    return map_opened(file.get(), cache, out);
}

}  // namespace

HTTP_CODE resolve(const char* root, const char* target, char (&path)[RESOLVE_PATH_SIZE],
                  map_cache* cache, resolved* out) {
    if constexpr (SITE_PROFILE) return resolve_site(root, target, path, cache, out);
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
    owned_fd dir(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    path[root_len] = '/';
    if (dir.get() < 0) return outcome_of(errno);

    size_t last = 0;
    HTTP_CODE refused = REQUEST_COMPLETE;
    const auto follow_any = [](int in, const char* name, HTTP_CODE* code) {
        const int next = openat(in, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) *code = outcome_of(errno);
        return next;
    };
    int folder = dir.get();
    if (!walk_folders(path, root_len, &folder, dir, &last, follow_any, &refused)) return refused;
    return open_and_judge(folder, path + last, cache, out);
}

HTTP_CODE resolve_site(const char* root, const char* target, char (&path)[RESOLVE_PATH_SIZE],
                       map_cache* cache, resolved* out) {
    std::memset(out, 0, sizeof *out);
    const size_t root_len = strnlen(root, RESOLVE_PATH_SIZE - 1);
    std::memcpy(path, root, root_len);
    const decoded_target decoded =
        decode_target(target, path + root_len, RESOLVE_PATH_SIZE - root_len);
    out->site.raw_path = target;
    out->site.raw_path_length = decoded.raw_path_length;
    out->site.query = decoded.query;
    out->site.query_length = decoded.query_length;
    switch (decoded.verdict) {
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

    path[root_len] = '\0';
    owned_fd root_fd(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    path[root_len] = '/';
    if (root_fd.get() < 0) return outcome_of(errno);
    // The root stays open beside the walk: links are measured against it.
    owned_fd held(-1);
    int folder = root_fd.get();

    size_t last = 0;
    HTTP_CODE refused = REQUEST_COMPLETE;
    const auto follow_inside = [&root_fd](int in, const char* name, HTTP_CODE* code) {
        bool was_link = false;
        return open_inside(root_fd.get(), in, name, O_PATH | O_DIRECTORY | O_CLOEXEC, code,
                           &was_link);
    };
    if (!walk_folders(path, root_len, &folder, held, &last, follow_inside, &refused)) {
        return refused;
    }
    return site_open_and_judge(root_fd.get(), folder, path, last, root_len + decoded.length, cache,
                               out);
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

content_coding resolve_sibling(const char* root, const char* path, const accepted_codings& codings,
                               const timespec& not_older_than, map_cache* cache, resolved* out) {
    std::memset(out, 0, sizeof *out);
    const size_t root_len = strnlen(root, RESOLVE_PATH_SIZE - 1);
    char walked[RESOLVE_PATH_SIZE];
    const size_t path_len = strnlen(path, RESOLVE_PATH_SIZE);
    if (codings.count == 0 || path_len >= RESOLVE_PATH_SIZE || path_len <= root_len) {
        return content_coding::identity;
    }
    std::memcpy(walked, path, path_len + 1);
    walked[root_len] = '\0';
    const owned_fd root_fd(open(walked, O_PATH | O_DIRECTORY | O_CLOEXEC));
    walked[root_len] = '/';
    if (root_fd.get() < 0) return content_coding::identity;
    // The same walk as the file's: a sibling is served only where the file
    // itself would be.
    owned_fd held(-1);
    int folder = root_fd.get();
    size_t last = 0;
    HTTP_CODE refused = REQUEST_COMPLETE;
    const auto follow_inside = [&root_fd](int in, const char* name, HTTP_CODE* code) {
        bool was_link = false;
        return open_inside(root_fd.get(), in, name, O_PATH | O_DIRECTORY | O_CLOEXEC, code,
                           &was_link);
    };
    if (!walk_folders(walked, root_len, &folder, held, &last, follow_inside, &refused)) {
        return content_coding::identity;
    }
    for (int i = 0; i < codings.count; ++i) {
        const content_coding coding = codings.best[i];
        char name[RESOLVE_PATH_SIZE];
        const int n =
            std::snprintf(name, sizeof name, "%s%s", walked + last, coding_file_suffix(coding));
        if (n <= 0 || static_cast<size_t>(n) >= sizeof name) continue;
        HTTP_CODE code = SERVER_FAULT;
        bool was_link = false;
        const owned_fd file(open_inside(root_fd.get(), folder, name,
                                        O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, &code,
                                        &was_link));
        if (file.get() < 0 || fstat(file.get(), &out->st) < 0) continue;
        // An empty sibling is no compressed form of anything, and an older
        // one was left behind by an update of the file.
        const timespec& made = out->st.st_mtim;
        const bool current =
            made.tv_sec > not_older_than.tv_sec ||
            (made.tv_sec == not_older_than.tv_sec && made.tv_nsec >= not_older_than.tv_nsec);
        if (judge(out->st) == RESOURCE_MAPPED && out->st.st_size > 0 && current &&
            map_opened(file.get(), cache, out) == RESOURCE_MAPPED) {
            return coding;
        }
        std::memset(out, 0, sizeof *out);
    }
    return content_coding::identity;
}
