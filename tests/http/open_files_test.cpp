// The open-file cache on a temporary folder, in a clock the test drives: what
// a kept descriptor is trusted for, what makes it leave (a change of the
// file, the interval, the bound), that every descriptor that leaves is
// closed, and the site build's resolution through it.
#include "http/open_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "http/encoding.h"
#include "http/resolve.h"
#include "tests/support/support.h"

namespace {

using support::is_open;

// Length of trust in the fake clock's units. The tests step to INTERVAL - 1 and then one further,
// so both sides of the limit are checked.
constexpr int64_t INTERVAL = 1000;
// Shared by the tests of this file and moved only by them, so time stands still unless a test
// advances it.
int64_t fake_now = 0;
int64_t FakeClock() { return fake_now; }

class OpenFilesTest : public ::testing::Test {
  protected:
    // The clock outlives a single test, so it is set back here; an entry kept now is good through
    // 50999 and gone at 51000.
    void SetUp() override { fake_now = 50000; }

    // Opens `name` of the folder as a walk would and keeps it under `key`.
    int Keep(open_files& files, const std::string& key, const std::string& name) {
        // The descriptor passes to the cache with keep(), so the tests never close it. The number
        // returned serves only for comparing and for asking is_open().
        const int fd = open((dir_ / name).c_str(), O_RDONLY | O_CLOEXEC);
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_GE(fd, 0) << name;
        // Taken from the descriptor, not from the path, so the attributes belong to the very file
        // that was opened.
        struct stat st {};
        EXPECT_EQ(fstat(fd, &st), 0);
        files.keep(key, fd, st, dir_ / name);
        return fd;
    }

    support::TempDir dir_;
};

TEST_F(OpenFilesTest, KeptFileIsFoundWithItsDescriptorWithinTheInterval) {
    support::write_file(dir_ / "a.html", "first");
    open_files files(8, INTERVAL, FakeClock);
    const int fd = Keep(files, "/a.html", "a.html");
    // 999 units after the keep, the last moment at which the entry still counts.
    fake_now += INTERVAL - 1;
    open_files::found hit{};
    ASSERT_TRUE(files.find("/a.html", &hit));
    EXPECT_EQ(hit.fd, fd);
    EXPECT_EQ(hit.path, dir_ / "a.html");
    EXPECT_EQ(hit.st.st_size, 5);
    // A miss on another key must leave the kept entry and its descriptor alone.
    EXPECT_FALSE(files.find("/b.html", &hit));
    EXPECT_TRUE(is_open(fd));
}

TEST_F(OpenFilesTest, EveryChangeOfTheFileMakesItsEntryLeaveAndClosesItsDescriptor) {
    struct Case {
        const char* name;
        std::function<void(const support::TempDir&)> change;
    };
    // The rows differ in what gives the change away. The rewrite keeps the size at 5 bytes, so
    // only the file's times can tell; the chmod leaves size and content as they were; rename and
    // unlink take the name away from the file that the descriptor still holds open.
    const Case cases[] = {
        {"written in place, same size",
         [](const support::TempDir& d) { support::write_file(d / "f.html", "FIRST"); }},
        {"grown", [](const support::TempDir& d) { support::write_file(d / "f.html", "first!"); }},
        {"replaced by a rename",
         [](const support::TempDir& d) {
             // Same text and same size as the old file, so the new one is told apart by being
             // another file, not by its length.
             support::write_file(d / "new.html", "first");
             ASSERT_EQ(std::rename((d / "new.html").c_str(), (d / "f.html").c_str()), 0);
         }},
        {"removed",
         [](const support::TempDir& d) { ASSERT_EQ(unlink((d / "f.html").c_str()), 0); }},
        {"made unreadable to others",
         [](const support::TempDir& d) { ASSERT_EQ(chmod((d / "f.html").c_str(), 0640), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::write_file(dir_ / "f.html", "first");
        open_files files(8, INTERVAL, FakeClock);
        const int fd = Keep(files, "/f.html", "f.html");
        open_files::found hit{};
        // Shows that the entry was good before the change; otherwise the miss below would prove
        // nothing.
        ASSERT_TRUE(files.find("/f.html", &hit));
        // File times advance in coarse steps. Without this wait a same-size rewrite could get the
        // time of the first write and look unchanged.
        ASSERT_TRUE(support::wait_for_file_clock(dir_ / "f.html"));
        c.change(dir_);
        // The fake clock has not moved, so the interval cannot be what drops the entry.
        EXPECT_FALSE(files.find("/f.html", &hit));
        EXPECT_FALSE(is_open(fd));
        EXPECT_EQ(files.size(), 0u);
        // The next row starts with a newly created file, without the mode or identity left by this
        // one. In the removed row the name is already gone and the failure is ignored.
        unlink((dir_ / "f.html").c_str());
    }
}

TEST_F(OpenFilesTest, AnEntryIsNotTrustedOnceItsIntervalHasPassed) {
    support::write_file(dir_ / "a.html", "first");
    open_files files(8, INTERVAL, FakeClock);
    const int fd = Keep(files, "/a.html", "a.html");
    open_files::found hit{};
    fake_now += INTERVAL - 1;
    ASSERT_TRUE(files.find("/a.html", &hit));
    // A hit does not extend it: only a walk does.
    fake_now += 1;
    // Kept at 50000, hit at 50999, refused at 51000. Had the hit renewed the entry, it would still
    // be found here.
    EXPECT_FALSE(files.find("/a.html", &hit));
    EXPECT_FALSE(is_open(fd));
}

TEST_F(OpenFilesTest, TheLeastRecentlyUsedEntryLeavesWhenFull) {
    for (const char* name : {"a", "b", "c"}) support::write_file(dir_ / name, name);
    open_files files(2, INTERVAL, FakeClock);
    const int a = Keep(files, "a", "a");
    const int b = Keep(files, "b", "b");
    open_files::found hit{};
    // This hit makes "b" the least recently used. Without it "a", kept first, would be the one to
    // leave when "c" arrives.
    ASSERT_TRUE(files.find("a", &hit));
    const int c = Keep(files, "c", "c");
    EXPECT_EQ(files.size(), 2u);
    // "c" was opened before keep() pushed "b" out, so it cannot have taken over b's number and
    // made this check misleading.
    EXPECT_FALSE(is_open(b));
    EXPECT_FALSE(files.find("b", &hit));
    ASSERT_TRUE(files.find("a", &hit));
    EXPECT_EQ(hit.fd, a);
    ASSERT_TRUE(files.find("c", &hit));
    EXPECT_EQ(hit.fd, c);
}

TEST_F(OpenFilesTest, KeepingAKeyAgainReplacesItsEntryAndEveryDescriptorClosesWithTheCache) {
    support::write_file(dir_ / "a", "a");
    // Both numbers live outside the block so that the second can still be checked once the cache
    // is destroyed.
    int first = -1;
    int second = -1;
    {
        open_files files(8, INTERVAL, FakeClock);
        first = Keep(files, "a", "a");
        // Keep() opens the file before the cache drops the old entry, so the two descriptors have
        // different numbers and the closing of the first can be seen.
        second = Keep(files, "a", "a");
        EXPECT_FALSE(is_open(first));
        EXPECT_EQ(files.size(), 1u);
        open_files::found hit{};
        ASSERT_TRUE(files.find("a", &hit));
        EXPECT_EQ(hit.fd, second);
    }
    EXPECT_FALSE(is_open(second));
}

TEST_F(OpenFilesTest, ALoopThreadNamesItsCacheOnlyForTheTimeOfItsScope) {
    open_files files(8, INTERVAL, FakeClock);
    EXPECT_EQ(loop_open_files(), nullptr);
    {
        const loop_open_files_scope scope(&files);
        EXPECT_EQ(loop_open_files(), &files);
    }
    EXPECT_EQ(loop_open_files(), nullptr);
}

// resolve_site through the cache: a hit serves the walk's file and path, a
// refusal is never kept, and a folder's change waits for the next walk.
class SiteResolveCachedTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_now = 50000;
        // A folder closed to others makes a lookup end in RESOURCE_DENIED, as the 0700 test below
        // shows for "sub", so the root is opened up first.
        chmod(root_.path().c_str(), 0755);
        ASSERT_EQ(mkdir((root_ / "sub").c_str(), 0755), 0);
        support::write_file(root_ / "sub/index.html", "sub index");
        support::write_file(root_ / "sub/page.html", "sub page");
    }

    // Without a mapping cache each file is mapped for this caller alone.
    HTTP_CODE Resolve(const std::string& target) {
        // The mapping of the previous call is given back before found_ is filled again, so
        // Served() has to be read before the next Resolve().
        release_mapping(found_.map, nullptr, found_.st.st_size);
        return resolve_site(root_.path().c_str(), target.c_str(), path_, nullptr, &found_, &files_);
    }
    // For use after RESOURCE_MAPPED only. The length comes from st_size because a mapping carries
    // no terminator.
    std::string Served() const {
        return std::string(found_.map, static_cast<size_t>(found_.st.st_size));
    }

    // The last mapping has no later Resolve() to release it.
    void TearDown() override {
        if (found_.map != nullptr) release_mapping(found_.map, nullptr, found_.st.st_size);
    }

    support::TempDir root_;
    // Declared after root_ and therefore destroyed before it, so the kept descriptors are closed
    // before the folder object goes.
    open_files files_{8, INTERVAL, FakeClock};
    char path_[SITE_PATH_SIZE];
    resolved found_{};
};

TEST_F(SiteResolveCachedTest, AHitServesTheFileAndThePathItsWalkEndedAt) {
    ASSERT_EQ(Resolve("/sub/"), RESOURCE_MAPPED);
    EXPECT_EQ(files_.size(), 1u);
    ASSERT_EQ(Resolve("/sub/"), RESOURCE_MAPPED);
    EXPECT_EQ(std::string(path_), root_ / "sub/index.html");
    EXPECT_EQ(Served(), "sub index");
    ASSERT_EQ(Resolve("/sub/page.html?x=1"), RESOURCE_MAPPED);
    ASSERT_EQ(Resolve("/sub/page.html"), RESOURCE_MAPPED);
    EXPECT_EQ(std::string(path_), root_ / "sub/page.html");
    EXPECT_EQ(Served(), "sub page");
    // Four lookups left two entries, one for "/sub/" and one for the page: the query "?x=1" does
    // not make a key of its own.
    EXPECT_EQ(files_.size(), 2u);
}

TEST_F(SiteResolveCachedTest, ARefusalIsNotKeptSoAFilePutInPlaceIsFoundAtOnce) {
    EXPECT_EQ(Resolve("/sub/new.html"), RESOURCE_MISSING);
    EXPECT_EQ(Resolve("/sub"), REQUEST_MALFORMED);
    EXPECT_EQ(files_.size(), 0u);
    support::write_file(root_ / "sub/new.html", "new");
    ASSERT_EQ(Resolve("/sub/new.html"), RESOURCE_MAPPED);
    EXPECT_EQ(Served(), "new");
}

TEST_F(SiteResolveCachedTest, AFolderClosedToOthersIsSeenAtTheNextWalk) {
    ASSERT_EQ(Resolve("/sub/page.html"), RESOURCE_MAPPED);
    // Only the folder changes; the file behind the kept descriptor shows nothing of it.
    ASSERT_EQ(chmod((root_ / "sub").c_str(), 0700), 0);
    // Within the interval the kept descriptor is served without a walk.
    fake_now += INTERVAL - 1;
    EXPECT_EQ(Resolve("/sub/page.html"), RESOURCE_MAPPED);
    fake_now += 1;
    EXPECT_EQ(Resolve("/sub/page.html"), RESOURCE_DENIED);
    // The expired entry has left and the refusal put nothing in its place.
    EXPECT_EQ(files_.size(), 0u);
}

TEST_F(SiteResolveCachedTest, AFileChangedBehindAHitIsWalkedAgain) {
    ASSERT_EQ(Resolve("/sub/page.html"), RESOURCE_MAPPED);
    ASSERT_EQ(chmod((root_ / "sub/page.html").c_str(), 0600), 0);
    // The clock stands still here. Unlike a folder's mode, the file's own mode is noticed at once,
    // and the new walk refuses it.
    EXPECT_EQ(Resolve("/sub/page.html"), RESOURCE_DENIED);
    ASSERT_EQ(chmod((root_ / "sub/page.html").c_str(), 0644), 0);
    ASSERT_EQ(Resolve("/sub/page.html"), RESOURCE_MAPPED);
    ASSERT_EQ(unlink((root_ / "sub/page.html").c_str()), 0);
    EXPECT_EQ(Resolve("/sub/page.html"), RESOURCE_MISSING);
}

TEST_F(SiteResolveCachedTest, APrecompressedSiblingIsKeptAndServedAsTheFileIs) {
    support::write_file(root_ / "sub/page.html.gz", "gz bytes");
    const std::string page = root_ / "sub/page.html";
    struct stat page_st {};
    ASSERT_EQ(stat(page.c_str(), &page_st), 0);
    const accepted_codings gzip = parse_accept_encoding("gzip");
    // Starts from an empty result on each call and copies the bytes out before releasing the
    // mapping. "none" means that no gzip sibling was chosen.
    const auto sibling = [&]() {
        resolved out{};
        const content_coding found = resolve_sibling(root_.path().c_str(), page.c_str(), gzip,
                                                     page_st.st_mtim, nullptr, &out, &files_);
        const std::string bytes =
            out.map != nullptr ? std::string(out.map, static_cast<size_t>(out.st.st_size)) : "";
        release_mapping(out.map, nullptr, out.st.st_size);
        return found == content_coding::gzip ? bytes : std::string("none");
    };
    EXPECT_EQ(sibling(), "gz bytes");
    // The page itself was only looked at with stat(), so the single entry is the sibling's.
    EXPECT_EQ(files_.size(), 1u);
    // A hit walks nothing: the folder closed meanwhile waits for the walk.
    ASSERT_EQ(chmod((root_ / "sub").c_str(), 0700), 0);
    fake_now += INTERVAL - 1;
    EXPECT_EQ(sibling(), "gz bytes");
    fake_now += 1;
    EXPECT_EQ(sibling(), "none");
    // With the folder open again the next call walks and keeps the sibling anew at 51000; the
    // clock then stays put, so only the rewrite can drop that entry.
    ASSERT_EQ(chmod((root_ / "sub").c_str(), 0755), 0);
    EXPECT_EQ(sibling(), "gz bytes");
    // Rewritten: its descriptor shows it, and the walk finds the new bytes.
    ASSERT_TRUE(support::wait_for_file_clock(root_ / "sub/page.html.gz"));
    support::write_file(root_ / "sub/page.html.gz", "new gz bytes");
    EXPECT_EQ(sibling(), "new gz bytes");
}

}  // namespace
