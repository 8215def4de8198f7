// Resolving a target under a root, with no socket and no record: the order
// of the tests, the `..` refusal, the cut path, the kinds of files, the
// folders on the way, and the mapping itself.
#include "http/resolve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "tests/http/conn_fixture.h"
#include "tests/http/syscall_seams.h"

namespace conn_test {
namespace {

// The tests build a small tree in a temporary directory, run resolve() on one target at a time and
// check three things: the returned code, the path left in the buffer, and the status and mapping
// left in the result. The fixture holds root, buffer and result between calls, so its Resolve()
// helper must release the old mapping before it asks for a new one. Tests that need special
// folders, links or limits add them to the common tree and then go through the same helper. The
// one exception has a root of its own and calls resolve() directly.
constexpr Code MALFORMED = REQUEST_MALFORMED;
constexpr Code MISSING = RESOURCE_MISSING;
constexpr Code DENIED = RESOURCE_DENIED;
constexpr Code MAPPED = RESOURCE_MAPPED;
constexpr Code FAULT = SERVER_FAULT;

class ResolveTest : public ::testing::Test {
  protected:
    // A failed ASSERT in here ends the set-up and GoogleTest then skips the test body, so no test
    // runs on half a tree.
    void SetUp() override {
        // The design's rules; the site profile's resolution decodes, serves
        // folders and cuts queries, and has tests of its own.
        ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
        MakeFile(Root("a"), "hello");
        // This mode and the next are opposites: 0640 gives the group read and others nothing, 0604
        // gives others read and the group nothing. Only a check of the others' bits refuses the
        // first and serves the second.
        MakeFile(Root("secret"), "owner and group only", 0640);
        MakeFile(Root("others"), "others may read", 0604);
        MakeDir(Root("private"), 0700);
        MakeDir(Root("public"), 0755);
        MakeFile(Root("public/x"), "inside");
        MakeFile(Root("a..b"), "dots inside a name");
        MakeFile(Root("..a"), "dots at the start of a name");
        MakeFile(Root("q.html"), "no query here");
        MakeFile(Root("r.html?v=2"), "a name with a question mark");
        MakeFile(Root("empty"), "");
        ASSERT_EQ(mkfifo(Root("fifo").c_str(), 0644), 0);
        // Creating a device node needs privileges, so a link stands in for one: following it leads
        // to a character device.
        ASSERT_EQ(symlink("/dev/null", Root("null").c_str()), 0);
        sock_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = Root("sock");
        // The strict comparison leaves one byte for the terminator that strcpy writes below; a
        // long temporary directory name fails here instead of running past sun_path.
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        std::strcpy(addr.sun_path, path.c_str());
        ASSERT_EQ(bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // bind creates the node with a mode cut by the umask. Giving others read makes sure that
        // the refusal of /sock comes from its kind and not from its permissions.
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    }
    // The seams are reset first because a hook may hold references to locals of a test that has
    // already ended. Unmap is harmless here even if the test released its mapping itself.
    void TearDown() override {
        seams::Reset();
        Unmap();
        close(sock_);
    }

    std::string Root(const std::string& name) const { return root_ / name; }

    // Resolves under the test's root with a fresh path buffer, as the record
    // does for each request; what an earlier call mapped is let go first.
    Code Resolve(const std::string& target, map_cache* cache = nullptr) {
        Unmap();
        std::memset(path_, 0, sizeof path_);
        return resolve(root_.path().c_str(), target.c_str(), path_, cache, &found_);
    }
    void Unmap() {
        // The length comes from the stored status, so the release has to precede the reset of
        // found_. It also runs with a null mapping, as on the first call of a test and after a
        // refusal; the reset is what makes a second Unmap find nothing to release.
        release_mapping(found_.map, found_.entry, found_.st.st_size);
        found_ = resolved{};
    }

    support::TempDir root_;
    char path_[RESOLVE_PATH_SIZE] = {};
    // The status can be filled in although the target was refused, and the mapping is null for an
    // empty file that is served. Neither field alone tells success; the returned code does.
    resolved found_{};
    int sock_ = -1;
};

TEST_F(ResolveTest, Targets) {
    struct Case {
        const char* name;
        const char* target;
        Code expected;
    };
    // Some rows differ in one point only. /private (0700) is denied while /public (0755) is
    // malformed, so permission is judged before a directory is turned down. q.html exists, yet
    // /q.html?v=2 is missing, because the question mark belongs to the name looked up.
    const Case cases[] = {
        {"readable file", "/a", MAPPED},
        {"file others may not read", "/secret", DENIED},
        {"only others may read", "/others", MAPPED},
        {"file in a directory", "/public/x", MAPPED},
        {"document root itself", "/", MALFORMED},
        {"readable directory", "/public", MALFORMED},
        {"readable directory with slash", "/public/", MALFORMED},
        {"directory others may not read", "/private", DENIED},
        {"missing file", "/missing", MISSING},
        {"missing directory on the way", "/nowhere/x", MISSING},
        {"a file used as a directory", "/a/x", MISSING},
        {"query is part of the name, absent", "/q.html?v=2", MISSING},
        {"query is part of the name, present", "/r.html?v=2", MAPPED},
        {"dots inside a name", "/a..b", MAPPED},
        {"dots starting a name", "/..a", MAPPED},
        {"fifo", "/fifo", DENIED},
        {"socket", "/sock", DENIED},
        {"device", "/null", DENIED},
        {"empty file", "/empty", MAPPED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Resolve(c.target), c.expected);
        // The full path is expected after refusals too, with a trailing slash kept: /public/
        // leaves the root followed by "/public/".
        EXPECT_EQ(std::string(path_), root_.path() + c.target);
    }
}

// The segment alone decides, not where the path would end: /public/../a stays under the root and
// names a readable file, and is refused all the same. The list has the segment at the start, in
// the middle and at the end, where no slash follows it.
TEST_F(ResolveTest, DotDotSegmentIsRefusedBeforeAnythingIsLookedUp) {
    for (const char* target : {"/..", "/../a", "/a/..", "/a/../../x", "/public/../a",
                               "/public/x/../../a", "/public/.."}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(Resolve(target), DENIED);
        // stat never ran: the status init cleared is untouched.
        EXPECT_EQ(found_.st.st_ino, 0u);
        EXPECT_EQ(found_.st.st_mode, 0u);
        EXPECT_EQ(found_.map, nullptr);
    }
}

// Others must be able to pass every folder between the document root and
// the file, whoever the server runs as (root passes any folder).
TEST_F(ResolveTest, FoldersOnTheWayMustLetOthersPass) {
    // The last digit decides, and in it the execute bit: 0754 gives others 4, which lists but does
    // not pass, and 0711 gives them 1, which passes but does not list. Only the second lets the
    // file behind it be served.
    const struct {
        const char* folder;
        mode_t mode;
    } folders[] = {
        {"closed", 0700},    {"group", 0750},         {"list-only", 0754},
        {"pass-only", 0711}, {"public/closed", 0700}, {"public/open", 0755},
    };
    for (const auto& f : folders) {
        MakeDir(Root(f.folder), 0755);
        MakeFile(Root(std::string(f.folder) + "/x"), "behind a folder");
        ASSERT_EQ(chmod(Root(f.folder).c_str(), f.mode), 0);
    }
    ASSERT_EQ(symlink("closed", Root("link-to-closed").c_str()), 0);
    ASSERT_EQ(symlink("public/open", Root("link-to-open").c_str()), 0);

    struct Case {
        const char* name;
        const char* target;
        Code expected;
    };
    // Order matters in the row for /closed/missing: the folder is judged before the name in it is
    // looked up, so a present and an absent name get the same answer. Behind a folder that others
    // may pass, an absent name would be reported as missing.
    const Case cases[] = {
        {"a folder only its owner may enter", "/closed/x", DENIED},
        {"a folder its group may enter", "/group/x", DENIED},
        {"a folder others may list but not pass", "/list-only/x", DENIED},
        {"a folder others may pass but not list", "/pass-only/x", MAPPED},
        {"a closed folder deeper down", "/public/closed/x", DENIED},
        {"open folders all the way", "/public/open/x", MAPPED},
        {"a missing name behind a closed folder tells nothing", "/closed/missing", DENIED},
        {"the closed folder as a directory target", "/closed/", DENIED},
        {"empty and dot segments name the same folder", "/public//open/./x", MAPPED},
        {"a link is followed to the folder it names", "/link-to-closed/x", DENIED},
        {"a link to an open folder", "/link-to-open/x", MAPPED},
        {"a missing folder is still missing", "/nowhere/x", MISSING},
        {"a file used as a folder is still missing", "/a/x", MISSING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Resolve(c.target), c.expected);
        // The folders were looked at in place: the path is whole again.
        EXPECT_EQ(std::string(path_), root_.path() + c.target);
    }
    for (const auto& f : folders) chmod(Root(f.folder).c_str(), 0755);
}

// A link leads through folders of its own, and each of them must let others
// pass as the target's own folders must: the kernel follows a link with the
// server's rights, and root's pass any folder.
TEST_F(ResolveTest, FoldersALinkLeadsThroughMustLetOthersPass) {
    // Parents come before children: closed has to exist before closed/inner is made in it. All
    // stay open until the files and links are in place.
    for (const char* folder : {"closed", "closed/inner", "pass-only", "public/open"}) {
        MakeDir(Root(folder), 0755);
        MakeFile(Root(std::string(folder) + "/x"), "behind the folder");
    }
    // The last component of the root's path lets a relative link leave the root and return. For a
    // root /tmp/abc the name is "abc", and "../abc/closed/x" goes up to /tmp and back down into
    // the closed folder.
    const std::string root_name = root_.path().substr(root_.path().rfind('/') + 1);
    const struct {
        const char* name;
        std::string to;
    } links[] = {
        {"into-closed", "closed/x"},
        {"into-closed-absolute", Root("closed/x")},
        {"public/up-into-closed", "../closed/x"},
        {"to-a-link-into-closed", "into-closed"},
        {"into-closed-by-a-folder-link", "closed-folder/x"},
        {"closed-folder", "closed"},
        {"past-closed", "closed/inner"},
        {"detour-through-closed", "closed/../a"},
        {"out-and-back-into-closed", "../" + root_name + "/closed/x"},
        {"into-pass-only", "pass-only/x"},
        {"into-open", "public/open/x"},
        {"to-a-link-into-open", "into-open"},
        {"through-a-folder-link", "open-folder/x"},
        {"open-folder", "public/open"},
        {"out-and-back", "../" + root_name + "/a"},
        {"public/up", ".."},
        {"loop", "loop"},
        {"nowhere", "missing/x"},
    };
    // symlink does not look at what it is given, so the order of the table is free: a link may
    // name closed-folder before that exists, name itself, or name nothing. Relative text is
    // followed from the folder the link lies in, so "../closed/x" in public means closed/x under
    // the root.
    for (const auto& l : links) {
        ASSERT_EQ(symlink(l.to.c_str(), Root(l.name).c_str()), 0) << l.name;
    }
    ASSERT_EQ(chmod(Root("closed").c_str(), 0700), 0);
    ASSERT_EQ(chmod(Root("pass-only").c_str(), 0711), 0);

    struct Case {
        const char* name;
        const char* target;
        Code expected;
        const char* served;  // for MAPPED
    };
    // The way counts, not only its end. The link to "closed/../a" ends at a file that is served
    // under its own name, and past-closed ends in a folder with mode 0755, but both pass through
    // closed and are denied. A ".." inside a link is no ground for refusal by itself, unlike one
    // in the target: /public/up/a goes from public up to the root and serves "hello".
    const Case cases[] = {
        {"a link to a file in a closed folder", "/into-closed", DENIED, nullptr},
        {"the same file named directly", "/closed/x", DENIED, nullptr},
        {"an absolute link", "/into-closed-absolute", DENIED, nullptr},
        {"a link that goes up first", "/public/up-into-closed", DENIED, nullptr},
        {"a link to such a link", "/to-a-link-into-closed", DENIED, nullptr},
        {"a link through a link to the closed folder", "/into-closed-by-a-folder-link", DENIED,
         nullptr},
        {"a link to an open folder inside a closed one", "/past-closed/x", DENIED, nullptr},
        {"a link that passes a closed folder and comes back", "/detour-through-closed", DENIED,
         nullptr},
        {"a link out of the root and back into it", "/out-and-back-into-closed", DENIED, nullptr},
        {"a folder others may pass but not list", "/into-pass-only", MAPPED, "behind the folder"},
        {"open folders all the way", "/into-open", MAPPED, "behind the folder"},
        {"a link to a link through open folders", "/to-a-link-into-open", MAPPED,
         "behind the folder"},
        {"a link through a link to an open folder", "/through-a-folder-link", MAPPED,
         "behind the folder"},
        {"a link out of the root and back to a file", "/out-and-back", MAPPED, "hello"},
        {"a link up to the root, as a folder", "/public/up/a", MAPPED, "hello"},
        {"a link to the root itself", "/public/up", MALFORMED, nullptr},
        {"a link to itself", "/loop", MISSING, nullptr},
        {"a link to nothing", "/nowhere", MISSING, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Resolve(c.target), c.expected);
        if (c.expected == MAPPED) {
            // The mapping holds the file's bytes without a terminator, so the string is built with
            // the length from the status.
            EXPECT_EQ(std::string(found_.map, found_.st.st_size), c.served);
        } else {
            EXPECT_EQ(found_.map, nullptr);
        }
        EXPECT_EQ(std::string(path_), root_.path() + c.target);
    }
    chmod(Root("closed").c_str(), 0755);
}

// A link out of the root is judged on its way too, but the folders the root
// lies in are the operator's choice, however the walk reaches them.
TEST_F(ResolveTest, LinksOutOfTheRootPassTheFoldersAboveItOnly) {
    support::TempDir outer;
    support::TempDir elsewhere;
    const std::string root = outer / "www";
    MakeDir(root, 0755);
    MakeFile(root + "/page", "inside");
    MakeDir(root + "/sub", 0755);
    MakeFile(root + "/sub/page", "inside, in a folder");
    MakeDir(elsewhere / "closed", 0755);
    MakeFile(elsewhere / "closed/x", "outside, behind a closed folder");
    MakeDir(elsewhere / "open", 0755);
    MakeFile(elsewhere / "open/x", "outside");
    ASSERT_EQ(symlink((root + "/page").c_str(), (root + "/absolute").c_str()), 0);
    ASSERT_EQ(symlink((root + "/sub").c_str(), (root + "/absolute-folder").c_str()), 0);
    ASSERT_EQ(symlink((elsewhere / "closed/x").c_str(), (root + "/out-closed").c_str()), 0);
    ASSERT_EQ(symlink((elsewhere / "open/x").c_str(), (root + "/out-open").c_str()), 0);
    // The folder above the root is now closed to others, yet the absolute links that lead down
    // through it must still be served. The folder elsewhere is not above the root, so it is judged
    // and has to be open for /out-open to work.
    ASSERT_EQ(chmod(outer.path().c_str(), 0700), 0);
    ASSERT_EQ(chmod(elsewhere.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod((elsewhere / "closed").c_str(), 0700), 0);

    struct Case {
        const char* target;
        Code expected;
        const char* served;
    };
    const Case cases[] = {
        {"/absolute", MAPPED, "inside"},
        {"/absolute-folder/page", MAPPED, "inside, in a folder"},
        {"/out-open", MAPPED, "outside"},
        {"/out-closed", DENIED, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Unmap();
        std::memset(path_, 0, sizeof path_);
        // The helper always uses the fixture's root, so this loop repeats its release and clearing
        // by hand before calling resolve() with the other root.
        EXPECT_EQ(resolve(root.c_str(), c.target, path_, nullptr, &found_), c.expected);
        if (c.served != nullptr) {
            EXPECT_EQ(std::string(found_.map, found_.st.st_size), c.served);
        } else {
            EXPECT_EQ(found_.map, nullptr);
        }
    }
    chmod((elsewhere / "closed").c_str(), 0755);
}

TEST_F(ResolveTest, TheDocumentRootItselfIsTheOperatorsChoice) {
    ASSERT_EQ(chmod(root_.path().c_str(), 0700), 0);
    EXPECT_EQ(Resolve("/a"), MAPPED);
    EXPECT_EQ(Resolve("/public/x"), MAPPED);
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
}

// The access check establishes that the process really can read the file, so the refusal can only
// come from the mode bits and not from a failed open.
TEST_F(ResolveTest, PermissionBitsOfOthersDecideEvenForTheOwner) {
    // The test user can read its own 0640 file, and root can read anything;
    // the answer is still 403.
    ASSERT_EQ(access(Root("secret").c_str(), R_OK), 0);
    EXPECT_EQ(Resolve("/secret"), DENIED);
}

TEST_F(ResolveTest, OrderOfTestsIsStatThenPermissionThenDirectory) {
    // A FIFO others may not read is refused for its mode, before its kind.
    ASSERT_EQ(mkfifo(Root("closed-fifo").c_str(), 0600), 0);
    EXPECT_EQ(Resolve("/closed-fifo"), DENIED);
    // A filled status on a refused target shows that the lookup ran before the refusal; for a ".."
    // segment it stays zero.
    EXPECT_TRUE(S_ISFIFO(found_.st.st_mode));
    // The same directory: 403 while others may not read it, 400 once they may.
    EXPECT_EQ(Resolve("/private"), DENIED);
    ASSERT_EQ(chmod(Root("private").c_str(), 0755), 0);
    EXPECT_EQ(Resolve("/private"), MALFORMED);
}

// Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test. The
// write-only open afterwards is the probe: with O_NONBLOCK it fails with ENXIO as long as no
// process has the read end open, and would succeed if a descriptor had been left behind.
TEST_F(ResolveTest, FifoNeverBlocksAndIsLetGoAtOnce) {
    EXPECT_EQ(Resolve("/fifo"), DENIED);
    EXPECT_TRUE(S_ISFIFO(found_.st.st_mode));
    EXPECT_EQ(found_.map, nullptr);
    // No reader holds it: a writer that will not wait finds none.
    const int w = open(Root("fifo").c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_EQ(w, -1);
    EXPECT_EQ(errno, ENXIO);
    if (w >= 0) close(w);
}

TEST_F(ResolveTest, MappedFileIsTheWholeFileAndItsDescriptorIsClosed) {
    const std::string content = "0123456789abcdef";
    MakeFile(Root("page.html"), content);
    ASSERT_EQ(Resolve("/page.html"), MAPPED);
    ASSERT_NE(found_.map, nullptr);
    EXPECT_EQ(found_.st.st_size, static_cast<off_t>(content.size()));
    EXPECT_EQ(std::string(found_.map, content.size()), content);
    EXPECT_TRUE(Mapped(Root("page.html")));
    // A mapping stays valid after its descriptor is closed, which is why the file can be mapped
    // and no longer held open.
    EXPECT_FALSE(HeldOpen(Root("page.html")));
}

TEST_F(ResolveTest, MappingIsPrivateAndReadOnly) {
    MakeFile(Root("page.html"), "abc");
    ASSERT_EQ(Resolve("/page.html"), MAPPED);
    const std::string maps = support::read_file("/proc/self/maps");
    const size_t at = maps.find(Root("page.html"));
    ASSERT_NE(at, std::string::npos);
    // This steps back from the file name to the start of its line. If the line is the first one,
    // rfind returns npos and adding one wraps to 0, which is still the right start.
    const size_t line = maps.rfind('\n', at) + 1;
    // "start-end perms ...": read, not write, not shared.
    const std::string perms = maps.substr(maps.find(' ', line) + 1, 4);
    EXPECT_EQ(perms, "r--p");
}

TEST_F(ResolveTest, UnmapReleasesOnceAndThenDoesNothing) {
    MakeFile(Root("page.html"), "abc");
    ASSERT_EQ(Resolve("/page.html"), MAPPED);
    Unmap();
    EXPECT_EQ(found_.map, nullptr);
    EXPECT_FALSE(Mapped(Root("page.html")));
    Unmap();
    EXPECT_EQ(found_.map, nullptr);
}

TEST_F(ResolveTest, EmptyFileIsServedWithoutAMapping) {
    // mmap refuses a length of zero, so an empty file is reported as mapped with a null pointer
    // and size 0. Code that uses the result must not take the null pointer for a failure.
    EXPECT_EQ(Resolve("/empty"), MAPPED);
    EXPECT_EQ(found_.map, nullptr);
    EXPECT_EQ(found_.st.st_size, 0);
    EXPECT_FALSE(HeldOpen(Root("empty")));
}

TEST_F(ResolveTest, LongTargetIsCutTo199CharactersOfPath) {
    // The characters left for the target, its slash included. With a root of 15 characters keep is
    // 184 and the name has 183, so 15 + 1 + 183 fills the 199 exactly and everything after it
    // falls away. The file is created under the cut name, since that is the one opened.
    const size_t keep = 199 - root_.path().size();
    const std::string name(keep - 1, 'x');
    MakeFile(Root(name), "cut");
    ASSERT_EQ(Resolve("/" + name + "-and-more-that-is-cut-off"), MAPPED);
    EXPECT_EQ(std::strlen(path_), 199u);
    EXPECT_EQ(std::string(path_), root_.path() + "/" + name);
    EXPECT_EQ(path_[199], '\0');
    EXPECT_EQ(std::string(found_.map, 3), "cut");
}

TEST_F(ResolveTest, CutIsMadeBeforeTheDotDotTest) {
    // With a root of 15 characters keep is 184: one slash, 180 times 'y' and "/.." fill it, and
    // "zz" is cut off. No folder of that name exists, so DENIED rather than MISSING also shows
    // that the segment test precedes the lookup.
    const size_t keep = 199 - root_.path().size();
    // Whole, "/..zz" is an ordinary name; cut, the path ends in "/..".
    const std::string target = "/" + std::string(keep - 4, 'y') + "/..zz";
    EXPECT_EQ(Resolve(target), DENIED);
    EXPECT_EQ(std::string(path_).substr(199 - 3), "/..");
}

TEST_F(ResolveTest, FileRemovedJustBeforeItsOpenIsMissing) {
    const std::string path = Root("going.html");
    MakeFile(path, "abc");
    bool removed = false;
    // Removed as the name is opened, as another process might: the name is
    // looked up once, in the folder's descriptor.
    seams::BeforeOpen([&](const char* opened) {
        // The hook sees the bare file name because the open is made relative to the folder; a
        // comparison with the full path would not match. The flag, checked at the end, proves that
        // the hook fired and that the file was still there until then.
        if (std::string(opened) == "going.html") removed = unlink(path.c_str()) == 0;
    });
    EXPECT_EQ(Resolve("/going.html"), MISSING);
    seams::Reset();
    EXPECT_TRUE(removed);
    EXPECT_EQ(found_.map, nullptr);
}

TEST_F(ResolveTest, RunningOutOfDescriptorsIsAServerFault) {
    MakeFile(Root("page.html"), "abc");
    Code code;
    {
        // The guard lives only for this block, so descriptors are available again before the
        // checks run. The file exists and is readable, so the shortage must not be reported as a
        // missing file.
        NoFreeDescriptors none;
        code = Resolve("/page.html");
    }
    EXPECT_EQ(code, FAULT);
    EXPECT_EQ(found_.map, nullptr);
}

TEST_F(ResolveTest, MappingFailingIsAServerFault) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory leaves no address-space limit to set";
#else
    // A sparse file larger than the address space the process may still take.
    const std::string path = Root("huge");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // The braces make the shift happen in off_t; 64 << 30 would overflow an int. Extending the
    // file this way writes no data, so its 64 GiB take up next to no disk space.
    ASSERT_EQ(ftruncate(fd, off_t{64} << 30), 0);
    close(fd);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    rlimit tight = saved;
    // Only the soft limit drops, to 16 GiB, so the process may raise it again without privileges.
    // A mapping of 64 GiB cannot fit under it, while the ordinary allocations of the test still
    // can.
    tight.rlim_cur = rlim_t{16} << 30;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    const Code code = Resolve("/huge");
    // The limit is restored before any result is checked, so a failed expectation cannot leave
    // later tests under it.
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_EQ(code, FAULT);
    EXPECT_EQ(found_.map, nullptr);
    // The open had succeeded before the mapping failed, so the descriptor has to be closed on this
    // path as well.
    EXPECT_FALSE(HeldOpen(path));
#endif
}

}  // namespace
}  // namespace conn_test
