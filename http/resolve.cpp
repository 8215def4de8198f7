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
#include <cstring>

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
    owned_fd dir(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    path[root_len] = '/';
    if (dir.get() < 0) return outcome_of(errno);

    // "Others may read it" means others may reach it too: every folder
    // between the document root and the file must let others pass
    // (S_IXOTH), whoever the server runs as. The root itself and what lies
    // above it are the operator's choice and are not looked at. Each folder
    // is judged on its own descriptor and the next name is looked up in it,
    // so a link followed on the way is judged for what it leads to.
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
        const int next = openat(dir.get(), name, O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int err = errno;
        path[i] = '/';
        if (next < 0) return outcome_of(err);
        dir.reset(next);
        struct stat folder;
        if (fstat(dir.get(), &folder) < 0) return SERVER_FAULT;
        if (!(folder.st_mode & S_IXOTH)) return RESOURCE_DENIED;
    }
    return open_and_judge(dir.get(), path + segment, cache, out);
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
