// The site build's resolution, called directly on a temporary document
// root: decoded targets, folders and their index, redirects, links that stay
// inside the root or leave it, and the default build's folder rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "http/encoding.h"
#include "http/resolve.h"
#include "tests/support/support.h"

namespace {

// Builds a tree of files, folders, links, a fifo and a socket in a temporary root, with a second
// folder outside it, and resolves targets and precompressed siblings on it directly. A success
// leaves a mapping of the file's bytes in `found_`, which the fixtures release before the next
// call and at the end. Redirects and targets that are too long share REQUEST_MALFORMED with bad
// syntax, and only the site's status tells them apart. Access is judged by the permission bits for
// others, so files the test's own user could read are refused all the same.
constexpr HTTP_CODE MALFORMED = REQUEST_MALFORMED;
constexpr HTTP_CODE MISSING = RESOURCE_MISSING;
constexpr HTTP_CODE DENIED = RESOURCE_DENIED;
constexpr HTTP_CODE MAPPED = RESOURCE_MAPPED;

class SiteResolveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both folders are opened to others, so a denial comes from the entry under test, and a
        // link that leads out is not refused merely because of the outside folder's mode.
        chmod(root_.path().c_str(), 0755);
        chmod(outside_.path().c_str(), 0755);
        File("index.html", "root index");
        File("a.txt", "a");
        File("empty.txt", "");
        // The owner, who runs the test, can read this file; the missing bit for others is what has
        // to refuse it.
        File("secret.txt", "group only", 0640);
        File("my file.html", "space");
        File("caf\xc3\xa9.html", "utf-8");
        Dir("sub");
        File("sub/index.html", "sub index");
        File("sub/page.html", "sub page");
        Dir("noindex");
        Dir("closed", 0700);
        File("closed/index.html", "behind a closed folder");
        // Others may read this folder but not pass it: its names can be listed, but nothing inside
        // it reached.
        Dir("listonly", 0754);
        File("listonly/index.html", "behind a folder others may only list");
        Dir("index-folder");
        // The index name exists but is a folder, so finding the name is not enough to serve it.
        Dir("index-folder/index.html");
        // Opening a fifo for reading normally blocks until a writer comes, and none does here, so
        // a resolution that waited on it would hang the test.
        ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0644), 0);
        // A socket cannot be opened at all; its status still decides.
        sock_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string sock_path = root_ / "sock";
        // strcpy below checks no length. Strictly less leaves room for the NUL.
        ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
        std::strcpy(addr.sun_path, sock_path.c_str());
        ASSERT_EQ(bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // bind creates the entry with a mode cut by the umask. Readable by others, it can be
        // refused only for what it is.
        chmod(sock_path.c_str(), 0666);
        // The content is a marker that the failing cases look for in what was mapped.
        support::write_file(outside_ / "x.txt", "OUTSIDE");
        Link("sub/page.html", "in-link");
        Link(root_ / "a.txt", "abs-in-link");
        Link("sub", "sublink");
        // Leads from sub back to the root itself and no higher, so paths through it stay inside.
        Link("..", "sub/up");
        Link(outside_ / "x.txt", "out-link");
        Link(outside_.path(), "out-dir");
        // Relies on both temporary folders having the same parent. Otherwise the link would dangle
        // and the answer would be RESOURCE_MISSING, not a denial.
        Link("../" + outside_name() + "/x.txt", "up-out-link");
        Link("nowhere", "dangling");
        Link("loop", "loop");
        Link("/", "slash");
        // Links whose ends others could read, behind folders others may not
        // pass: the same rule as for the names of a target.
        Dir("passonly", 0711);
        File("passonly/p.txt", "behind a folder others may only pass");
        // The inner folder is open to others, but the one around it is not, so a check of the
        // final folder alone would let its file through.
        Dir("closed/inner");
        File("closed/inner/i.txt", "behind a closed folder, in an open one");
        Link("closed/index.html", "into-closed");
        Link(root_ / "closed/index.html", "abs-into-closed");
        Link("../closed/index.html", "sub/up-into-closed");
        Link("into-closed", "to-into-closed");
        Link("closed/inner", "past-closed");
        // The link ends at a.txt, which others may read, but its way leads through the closed
        // folder. It shows that each folder on the way counts, not just where the link ends.
        Link("closed/../a.txt", "detour");
        Link("listonly/index.html", "into-listonly");
        Link("passonly/p.txt", "into-passonly");
        Link("sublink/page.html", "via-sublink");
        // Modes last: a folder closed early could not have been filled.
        chmod((root_ / "closed").c_str(), 0700);
        chmod((root_ / "listonly").c_str(), 0754);
    }
    void TearDown() override {
        Release();
        close(sock_);
    }

    void File(const std::string& name, const std::string& content, mode_t mode = 0644) {
        support::write_file(root_ / name, content, mode);
    }
    // mkdir's mode is cut by the umask, so chmod sets the exact bits afterwards. A failed ASSERT
    // returns from this helper alone; SetUp goes on, though the test is marked as failed.
    void Dir(const std::string& name, mode_t mode = 0755) {
        ASSERT_EQ(mkdir((root_ / name).c_str(), 0755), 0);
        chmod((root_ / name).c_str(), mode);
    }
    // The text of `to` is stored as it stands. A relative one is followed from the folder that
    // holds the link, not from the root, and it need not exist.
    void Link(const std::string& to, const std::string& name) {
        ASSERT_EQ(symlink(to.c_str(), (root_ / name).c_str()), 0) << name;
    }
    // The outside folder's name, seen from the root's parent.
    std::string outside_name() const {
        return outside_.path().substr(outside_.path().rfind('/') + 1);
    }

    // The former mapping has to go before found_ is filled again, or its address would be lost.
    // The target is kept in a member, so it lives as long as the result that is read after the
    // call.
    HTTP_CODE Resolve(const std::string& target) {
        Release();
        target_ = target;
        return resolve_site(root_.path().c_str(), target_.c_str(), path_, nullptr, &found_);
    }
    // An empty file and no mapping at all both give "", so the code has to be checked beside it.
    std::string Served() const {
        return found_.map == nullptr ? "" : std::string(found_.map, found_.st.st_size);
    }
    // Uses the size still held in found_.st, which must be that of the mapped file, so this has to
    // run before found_ is filled again. Setting map to null keeps a later call from releasing the
    // same mapping twice.
    void Release() {
        release_mapping(found_.map, found_.entry, found_.st.st_size);
        found_.map = nullptr;
    }

    support::TempDir root_;
    support::TempDir outside_;
    int sock_ = -1;
    std::string target_;
    char path_[SITE_PATH_SIZE];
    resolved found_{};
};

TEST_F(SiteResolveTest, Targets) {
    struct Case {
        const char* name;
        std::string target;
        HTTP_CODE code;
        int status;          // the site's own answer (301, 414), else 0
        const char* served;  // the file's bytes, for MAPPED
        const char* path;    // the path under the root, for MAPPED
    };
    // What does not exist is missing, and so are dangling and looping links; what exists but
    // breaks a rule is denied. The path keeps the name of a link, not of what it leads to.
    // "/closed" is denied at once because others may not read it, while "/listonly" can be read
    // and is redirected to its slash, where passing it is denied.
    const Case cases[] = {
        {"root serves its index", "/", MAPPED, 0, "root index", "/index.html"},
        {"root with a query", "/?v=2", MAPPED, 0, "root index", "/index.html"},
        {"file", "/a.txt", MAPPED, 0, "a", "/a.txt"},
        {"query cut", "/a.txt?v=2", MAPPED, 0, "a", "/a.txt"},
        {"fragment cut", "/a.txt#top", MAPPED, 0, "a", "/a.txt"},
        {"empty file", "/empty.txt", MAPPED, 0, "", "/empty.txt"},
        {"encoded space", "/my%20file.html", MAPPED, 0, "space", "/my file.html"},
        {"encoded UTF-8", "/caf%C3%A9.html", MAPPED, 0, "utf-8", "/caf\xc3\xa9.html"},
        {"encoded slash", "/sub%2Fpage.html", MAPPED, 0, "sub page", "/sub/page.html"},
        {"folder with its slash", "/sub/", MAPPED, 0, "sub index", "/sub/index.html"},
        {"folder with a dot", "/sub/.", MAPPED, 0, "sub index", "/sub/index.html"},
        {"file in a folder", "/sub/page.html", MAPPED, 0, "sub page", "/sub/page.html"},
        {"folder without its slash", "/sub", MALFORMED, 301, nullptr, nullptr},
        {"folder without its slash, encoded", "/su%62", MALFORMED, 301, nullptr, nullptr},
        {"folder without an index", "/noindex/", DENIED, 0, nullptr, nullptr},
        {"an index that is a folder", "/index-folder/", DENIED, 0, nullptr, nullptr},
        {"folder others may not read", "/closed", DENIED, 0, nullptr, nullptr},
        {"folder others may not pass", "/closed/", DENIED, 0, nullptr, nullptr},
        {"into a folder others may not pass", "/closed/index.html", DENIED, 0, nullptr, nullptr},
        {"folder others may list only", "/listonly", MALFORMED, 301, nullptr, nullptr},
        {"into a folder others may list only", "/listonly/", DENIED, 0, nullptr, nullptr},
        {"file others may not read", "/secret.txt", DENIED, 0, nullptr, nullptr},
        {"fifo", "/fifo", DENIED, 0, nullptr, nullptr},
        {"socket", "/sock", DENIED, 0, nullptr, nullptr},
        {"missing", "/missing.html", MISSING, 0, nullptr, nullptr},
        {"missing folder", "/nowhere/x", MISSING, 0, nullptr, nullptr},
        {"file as a folder", "/a.txt/x", MISSING, 0, nullptr, nullptr},
        {"dots", "/../x", DENIED, 0, nullptr, nullptr},
        {"encoded dots", "/%2e%2e/x", DENIED, 0, nullptr, nullptr},
        {"dots and encoded slash", "/..%2fx", DENIED, 0, nullptr, nullptr},
        {"overlong dots", "/%c0%ae%c0%ae/x", MALFORMED, 0, nullptr, nullptr},
        {"NUL", "/a.txt%00", MALFORMED, 0, nullptr, nullptr},
        {"bad escape", "/a%zz", MALFORMED, 0, nullptr, nullptr},

        {"link inside", "/in-link", MAPPED, 0, "sub page", "/in-link"},
        {"absolute link inside", "/abs-in-link", MAPPED, 0, "a", "/abs-in-link"},
        {"link to a folder inside", "/sublink/", MAPPED, 0, "sub index", "/sublink/index.html"},
        {"link to a folder inside, no slash", "/sublink", MALFORMED, 301, nullptr, nullptr},
        {"link up to the root", "/sub/up/a.txt", MAPPED, 0, "a", "/sub/up/a.txt"},
        {"link to a file outside", "/out-link", DENIED, 0, nullptr, nullptr},
        {"link to a folder outside", "/out-dir/x.txt", DENIED, 0, nullptr, nullptr},
        {"link to a folder outside, as a folder", "/out-dir/", DENIED, 0, nullptr, nullptr},
        {"link to a folder outside, no slash", "/out-dir", DENIED, 0, nullptr, nullptr},
        {"relative link out", "/up-out-link", DENIED, 0, nullptr, nullptr},
        {"link to the system's root", "/slash/etc/passwd", DENIED, 0, nullptr, nullptr},
        {"dangling link", "/dangling", MISSING, 0, nullptr, nullptr},
        {"link loop", "/loop", MISSING, 0, nullptr, nullptr},
        {"link into a folder others may not pass", "/into-closed", DENIED, 0, nullptr, nullptr},
        {"absolute link into it", "/abs-into-closed", DENIED, 0, nullptr, nullptr},
        {"link up and into it", "/sub/up-into-closed", DENIED, 0, nullptr, nullptr},
        {"link to such a link", "/to-into-closed", DENIED, 0, nullptr, nullptr},
        {"link to an open folder in it", "/past-closed/i.txt", DENIED, 0, nullptr, nullptr},
        {"link to an open folder in it, its index", "/past-closed/", DENIED, 0, nullptr, nullptr},
        {"link through it and back out", "/detour", DENIED, 0, nullptr, nullptr},
        {"link into a folder others may list only", "/into-listonly", DENIED, 0, nullptr, nullptr},
        {"link into a folder others may pass", "/into-passonly", MAPPED, 0,
         "behind a folder others may only pass", "/into-passonly"},
        {"link through a link to a folder", "/via-sublink", MAPPED, 0, "sub page", "/via-sublink"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Resolve(c.target), c.code);
        // Compared in all rows, so a plain malformed target must leave 0 and not the 301 or 414 of
        // an earlier row.
        EXPECT_EQ(found_.site.status, c.status);
        if (c.code == MAPPED) {
            EXPECT_EQ(Served(), c.served);
            EXPECT_EQ(std::string(path_), root_.path() + c.path);
        } else {
            // No mapping may be left after a refusal. These checks do not stop the test, so if one
            // is left, the next line shows whether it holds bytes from outside the root.
            EXPECT_EQ(found_.map, nullptr);
            EXPECT_EQ(Served().find("OUTSIDE"), std::string::npos);
        }
    }
}

TEST_F(SiteResolveTest, RedirectKeepsTheTargetAsSentAndItsQuery) {
    // %62 is "b", so the target names the folder sub. It is found by its decoded name, but the
    // redirect gets the path with the escape untouched.
    ASSERT_EQ(Resolve("/su%62?x=1&y=%20#frag"), MALFORMED);
    EXPECT_EQ(found_.site.status, 301);
    EXPECT_EQ(std::string(found_.site.raw_path, found_.site.raw_path_length), "/su%62");
    ASSERT_NE(found_.site.query, nullptr);
    // The query includes its question mark and ends before the "#", and its own escape %20 stays
    // as it is.
    EXPECT_EQ(std::string(found_.site.query, found_.site.query_length), "?x=1&y=%20");

    ASSERT_EQ(Resolve("/sub"), MALFORMED);
    // found_ still held the query of the call before, so null shows that it is cleared when the
    // target has none.
    EXPECT_EQ(found_.site.query, nullptr);
}

// A path is limited only by the system: the whole of it (root, target and
// a folder's index.html) to PATH_MAX, each name to NAME_MAX. A file whose
// path just fits is served; a byte more is 414 whether the file exists or
// not.
TEST_F(SiteResolveTest, PathsAreLimitedOnlyByTheSystem) {
    // Sixty CJK characters, 180 bytes once decoded, 540 as sent.
    std::string cjk_name;
    std::string cjk_sent;
    for (int i = 0; i < 60; ++i) {
        // Steps of 37 keep the sixty characters distinct, and the last one, 0x4e00 + 59 * 37 =
        // 0x5687, still takes three bytes in UTF-8.
        const unsigned cp = 0x4e00 + static_cast<unsigned>(i) * 37;
        // The lead byte holds the top four bits and the two continuation bytes six each: 0x4e00
        // becomes E4 B8 80 and is sent as %E4%B8%80.
        const unsigned char bytes[] = {static_cast<unsigned char>(0xe0 | (cp >> 12)),
                                       static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3f)),
                                       static_cast<unsigned char>(0x80 | (cp & 0x3f))};
        for (unsigned char b : bytes) {
            cjk_name += static_cast<char>(b);
            // A percent sign, two hex digits and the NUL.
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", b);
            cjk_sent += escape;
        }
    }
    Dir(cjk_name);
    File(cjk_name + "/index.html", "CJK index");
    File(cjk_name + "/" + cjk_name + ".html", "CJK page");
    const std::string longest_name(NAME_MAX, 'n');
    File(longest_name, "longest name");

    // Folders of long names down to a depth where the root's path and
    // theirs take `deep` bytes: just short of PATH_MAX with a short file in
    // it, too deep for an index.html behind its slash.
    const size_t root_len = root_.path().size();
    // Behind this depth "/abcde" adds 6 bytes and makes PATH_MAX - 1, which leaves one byte for
    // the NUL. "/index.html" adds 11 and goes past the limit.
    const size_t deep = PATH_MAX - 7;
    std::string chain;
    while (root_len + chain.size() < deep) {
        const size_t left = deep - root_len - chain.size();
        // `take` counts the slash, so a folder needs at least 2 bytes. Taking 251 of 252 would
        // leave 1, too few for another folder, so 250 are taken and the last one is "/d".
        const size_t take = left > 251 ? (left - 251 >= 2 ? 251 : left - 2) : left;
        chain += "/" + std::string(take - 1, 'd');
        ASSERT_EQ(mkdir((root_.path() + chain).c_str(), 0755), 0) << chain.size();
    }
    // The cases around PATH_MAX differ by a single byte, so the depth must be exact.
    ASSERT_EQ(root_len + chain.size(), deep);
    // The whole path of "abcde": PATH_MAX - 1 bytes, the most that fits.
    File(chain.substr(1) + "/abcde", "deepest");

    struct Case {
        const char* name;
        std::string target;
        HTTP_CODE code;
        int status;
        const char* served;
    };
    // Lengths are judged after decoding: the CJK name is 540 bytes as sent but 180 on disk, and
    // %6E counts as one byte. The deep folder without its slash is still redirected, although its
    // index cannot be reached afterwards. In the last row the length is judged before the dots, so
    // the answer is 414 and not a denial.
    const Case cases[] = {
        {"a CJK folder's index", "/" + cjk_sent + "/", MAPPED, 0, "CJK index"},
        {"a CJK page in a CJK folder", "/" + cjk_sent + "/" + cjk_sent + ".html", MAPPED, 0,
         "CJK page"},
        {"a name of NAME_MAX bytes", "/" + longest_name, MAPPED, 0, "longest name"},
        {"a missing name of NAME_MAX bytes", "/" + std::string(NAME_MAX, 'm'), MISSING, 0, nullptr},
        {"a name longer than NAME_MAX", "/" + std::string(NAME_MAX + 1, 'm'), MALFORMED, 414,
         nullptr},
        {"escapes count once decoded", "/%6E" + longest_name.substr(1), MAPPED, 0, "longest name"},
        {"a path of PATH_MAX - 1 bytes", chain + "/abcde", MAPPED, 0, "deepest"},
        {"a path of PATH_MAX bytes", chain + "/abcdef", MALFORMED, 414, nullptr},
        {"the deep folder without its slash", chain, MALFORMED, 301, nullptr},
        {"its index.html does not fit", chain + "/", MALFORMED, 414, nullptr},
        {"a long name refused before its dots", "/../" + std::string(NAME_MAX + 1, 'm'), MALFORMED,
         414, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Resolve(c.target), c.code);
        EXPECT_EQ(found_.site.status, c.status);
        // The other rows have no file to compare, so their code and status say it all.
        if (c.served != nullptr) {
            EXPECT_EQ(Served(), c.served);
        }
    }
}

}  // namespace

namespace {

// Precompressed siblings, looked up beside a file the resolution found.
class SiblingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        chmod(root_.path().c_str(), 0755);
        chmod(outside_.path().c_str(), 0755);
        ASSERT_EQ(mkdir((root_ / "css").c_str(), 0755), 0);
        chmod((root_ / "css").c_str(), 0755);
        // Open to others and named like a sibling, so only its place outside the root can keep it
        // from being sent.
        support::write_file(outside_ / "x.css.gz", "OUTSIDE");
    }
    void TearDown() override { Release(); }

    void File(const std::string& name, const std::string& content, mode_t mode = 0644,
              time_t mtime = FILE_TIME) {
        support::write_file(root_ / name, content, mode);
        // The first entry is the access time, the second the modification time. Both are set, so a
        // file and its sibling have equal times unless a row asks for something else, however long
        // the test takes to write them.
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (root_ / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    // What is sent for the file `name` to a client that takes `accept`:
    // "br:<bytes>", "gzip:<bytes>" or "" for the file's own bytes.
    std::string Sibling(const std::string& name, const char* accept) {
        Release();
        const std::string path = root_.path() + "/" + name;
        // Passed by hand, not read from the file. It matches because the plain files are written
        // with File's default time.
        const timespec file_time{FILE_TIME, 0};
        // parse_accept_encoding puts the codings in order of preference, and the lookup takes the
        // first one with a usable sibling.
        const content_coding found =
            resolve_sibling(root_.path().c_str(), path.c_str(), parse_accept_encoding(accept),
                            file_time, nullptr, &found_);
        // Identity means that no sibling will do and the file's own bytes are sent, so nothing may
        // be mapped here.
        if (found == content_coding::identity) {
            EXPECT_EQ(found_.map, nullptr);
            return "";
        }
        return std::string(coding_token(found)) + ":" +
               std::string(found_.map, static_cast<size_t>(found_.st.st_size));
    }
    void Release() {
        release_mapping(found_.map, found_.entry, found_.st.st_size);
        found_.map = nullptr;
    }

    // Siblings are judged by their distance from this time: equal or later passes, one second
    // earlier does not.
    static constexpr time_t FILE_TIME = 1700000000;
    support::TempDir root_;
    support::TempDir outside_;
    resolved found_{};
};

TEST_F(SiblingTest, TheFirstAcceptedSiblingThatPassesTheFilesRules) {
    File("css/both.css", "file");
    File("css/both.css.br", "BR");
    File("css/both.css.gz", "GZ");
    File("css/gz-only.css", "file");
    File("css/gz-only.css.gz", "GZ");
    File("css/older.css", "file");
    // A single second is enough for the sibling to count as out of date.
    File("css/older.css.gz", "GZ", 0644, FILE_TIME - 1);
    File("css/newer.css", "file");
    File("css/newer.css.gz", "GZ", 0644, FILE_TIME + 3600);
    File("css/closed.css", "file");
    File("css/closed.css.gz", "GZ", 0640);
    File("css/empty.css", "file");
    File("css/empty.css.gz", "");
    File("css/in-link.css", "file");
    // A relative link is followed from css, so it reaches css/both.css.gz and stays inside the
    // root.
    ASSERT_EQ(symlink("both.css.gz", (root_ / "css/in-link.css.gz").c_str()), 0);
    File("css/out-link.css", "file");
    ASSERT_EQ(symlink((outside_ / "x.css.gz").c_str(), (root_ / "css/out-link.css.gz").c_str()), 0);
    File("css/folder.css", "file");
    ASSERT_EQ(mkdir((root_ / "css/folder.css.gz").c_str(), 0755), 0);

    struct Case {
        const char* name;
        const char* accept;
        const char* sent;
    };
    // With "br, gzip" and no .br file, the lookup goes on to gzip. A sibling that is refused is
    // not an error: the answer is "", and the plain file is sent. An empty sibling is passed over
    // too, although it can be read and is new enough; no gzip stream is zero bytes long.
    const Case cases[] = {
        {"css/both.css", "gzip, br", "br:BR"},
        {"css/both.css", "gzip", "gzip:GZ"},
        {"css/both.css", "br;q=0.5, gzip", "gzip:GZ"},
        {"css/both.css", "gzip;q=0, br;q=0", ""},
        {"css/both.css", nullptr, ""},
        {"css/gz-only.css", "br, gzip", "gzip:GZ"},
        {"css/gz-only.css", "br", ""},
        // Left behind by an update of the file.
        {"css/older.css", "gzip", ""},
        {"css/newer.css", "gzip", "gzip:GZ"},
        // The file's own rules: others must read it, it must be a regular
        // file, and a link must stay inside the root.
        {"css/closed.css", "gzip", ""},
        {"css/empty.css", "gzip", ""},
        {"css/folder.css", "gzip", ""},
        {"css/in-link.css", "gzip", "gzip:GZ"},
        {"css/out-link.css", "gzip", ""},
        {"css/missing.css", "gzip", ""},
    };
    for (const Case& c : cases) {
        // A null accept cannot be joined to a string, so it is named here.
        SCOPED_TRACE(std::string(c.name) + " / " + (c.accept == nullptr ? "(none)" : c.accept));
        EXPECT_EQ(Sibling(c.name, c.accept), c.sent);
    }
}

TEST_F(SiblingTest, AFolderOthersMayNotPassHidesItsSiblings) {
    File("css/a.css", "file");
    File("css/a.css.gz", "GZ");
    // Shows first that the sibling is found, so the empty answer after the chmod can come only
    // from the folder's mode.
    EXPECT_EQ(Sibling("css/a.css", "gzip"), "gzip:GZ");
    // 0750 takes reading and passing from others, while the sibling itself stays at 0644. Its own
    // mode is therefore not enough: the folder above it counts as well.
    chmod((root_ / "css").c_str(), 0750);
    EXPECT_EQ(Sibling("css/a.css", "gzip"), "");
    chmod((root_ / "css").c_str(), 0755);
}

}  // namespace
