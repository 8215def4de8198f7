// The mapping cache: what proves an entry current, the byte budget and its
// least-recently-used order, held mappings, and files that change under it.
#include "http/map_cache.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/http/conn_fixture.h"
#include "tests/http/syscall_seams.h"

namespace conn_test {
namespace {

using outcome = map_cache::outcome;

struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

class MapCacheTest : public ConnTest {
  protected:
    void TearDown() override {
        seams::Reset();
        ConnTest::TearDown();
    }

    // Acquires `name` from `cache` with a fresh stat, counting the opens it
    // makes of the file.
    map_cache::result Acquire(map_cache& cache, const std::string& name) {
        return AcquireWith(cache, name, StatOf(Root(name)));
    }
    map_cache::result AcquireWith(map_cache& cache, const std::string& name,
                                  const struct stat& st) {
        const std::string path = Root(name);
        seams::BeforeOpen([this, path](const char* opened) {
            if (path == opened) ++opens_;
        });
        map_cache::result r = cache.acquire(path.c_str(), st);
        seams::BeforeOpen(nullptr);
        return r;
    }

    int opens_ = 0;
};

TEST_F(MapCacheTest, EntryIsReusedOnlyWhenEveryFieldOfTheStatMatches) {
    struct Case {
        const char* name;
        void (*change)(struct stat& st);
    };
    const Case cases[] = {
        {"device", [](struct stat& st) { st.st_dev += 1; }},
        {"inode", [](struct stat& st) { st.st_ino += 1; }},
        {"size", [](struct stat& st) { st.st_size -= 1; }},
        {"mtime seconds", [](struct stat& st) { st.st_mtim.tv_sec += 1; }},
        {"mtime nanoseconds", [](struct stat& st) { st.st_mtim.tv_nsec ^= 1; }},
        {"ctime seconds", [](struct stat& st) { st.st_ctim.tv_sec += 1; }},
        {"ctime nanoseconds", [](struct stat& st) { st.st_ctim.tv_nsec ^= 1; }},
    };
    MakeFile(Root("page.html"), std::string(3000, 'p'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        map_cache cache(1 << 20);
        const map_cache::result first = Acquire(cache, "page.html");
        ASSERT_EQ(first.what, outcome::mapped);
        ASSERT_NE(first.entry, nullptr);
        map_cache::release(first.entry);

        // The same stat: no open, the same mapping.
        opens_ = 0;
        const map_cache::result same = Acquire(cache, "page.html");
        EXPECT_EQ(opens_, 0);
        EXPECT_EQ(same.entry, first.entry);
        EXPECT_EQ(same.addr, first.addr);
        map_cache::release(same.entry);

        // One field off: the entry proves nothing, the file is opened again.
        struct stat other = StatOf(Root("page.html"));
        c.change(other);
        opens_ = 0;
        const map_cache::result differs = AcquireWith(cache, "page.html", other);
        EXPECT_EQ(opens_, 1);
        ASSERT_EQ(differs.what, outcome::mapped);
        EXPECT_EQ(std::string(differs.addr, 3000), std::string(3000, 'p'));
        if (differs.entry != nullptr) map_cache::release(differs.entry);
        EXPECT_LE(cache.mapped_bytes(), cache.budget());
    }
}

TEST_F(MapCacheTest, BudgetHoldsAndTheLeastRecentlyUsedGoesFirst) {
    const size_t file = 16 << 10;
    map_cache cache(4 * file);
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        MakeFile(Root(name), std::string(file, name[0]));
    }
    for (const char* name : {"a", "b", "c", "d"}) {
        const map_cache::result r = Acquire(cache, name);
        ASSERT_NE(r.entry, nullptr) << name;
        map_cache::release(r.entry);
    }
    EXPECT_EQ(cache.mapped_bytes(), 4 * file);
    // a is used again, so b is now the least recently used.
    map_cache::release(Acquire(cache, "a").entry);

    const map_cache::result e = Acquire(cache, "e");
    ASSERT_NE(e.entry, nullptr);
    map_cache::release(e.entry);
    EXPECT_EQ(cache.mapped_bytes(), 4 * file);
    EXPECT_EQ(cache.entries(), 4u);
    EXPECT_FALSE(Mapped(Root("b")));
    for (const char* name : {"a", "c", "d", "e"}) EXPECT_TRUE(Mapped(Root(name))) << name;

    opens_ = 0;
    map_cache::release(Acquire(cache, "a").entry);
    EXPECT_EQ(opens_, 0) << "a stayed";
    map_cache::release(Acquire(cache, "b").entry);
    EXPECT_EQ(opens_, 1) << "b went";
    EXPECT_LE(cache.mapped_bytes(), cache.budget());
}

TEST_F(MapCacheTest, FileLargerThanAQuarterOfTheBudgetIsTheCallersAlone) {
    map_cache cache(64 << 10);
    MakeFile(Root("big"), std::string((16 << 10) + 1, 'b'));
    const map_cache::result r = Acquire(cache, "big");
    ASSERT_EQ(r.what, outcome::mapped);
    EXPECT_EQ(r.entry, nullptr);
    ASSERT_NE(r.addr, nullptr);
    EXPECT_EQ(cache.mapped_bytes(), 0u);
    EXPECT_EQ(cache.entries(), 0u);
    munmap(r.addr, static_cast<size_t>(r.size));
    EXPECT_FALSE(Mapped(Root("big")));
}

TEST_F(MapCacheTest, HeldMappingIsNeverUnmapped) {
    const size_t file = 16 << 10;
    map_cache cache(4 * file);
    MakeFile(Root("held"), std::string(file, 'h'));
    const map_cache::result held = Acquire(cache, "held");
    ASSERT_NE(held.entry, nullptr);

    // Far more files than the budget takes, each let go of at once: every
    // one of them may go, the held one may not.
    for (int i = 0; i < 12; ++i) {
        const std::string name = "f" + std::to_string(i);
        MakeFile(Root(name), std::string(file, 'f'));
        const map_cache::result r = Acquire(cache, name);
        ASSERT_EQ(r.what, outcome::mapped);
        if (r.entry != nullptr) {
            map_cache::release(r.entry);
        } else {
            munmap(r.addr, static_cast<size_t>(r.size));
        }
        EXPECT_LE(cache.mapped_bytes(), cache.budget());
    }
    EXPECT_TRUE(Mapped(Root("held")));
    EXPECT_EQ(std::string(held.addr, file), std::string(file, 'h'));

    // Replaced while held: the new file gets a mapping of its own, the old
    // one stays readable until the last response lets go of it.
    const std::string old_text(file, 'h');
    const std::string fresh = Root("held.new");
    MakeFile(fresh, std::string(file / 2, 'n'));
    ASSERT_EQ(std::rename(fresh.c_str(), Root("held").c_str()), 0);
    const map_cache::result replaced = Acquire(cache, "held");
    ASSERT_NE(replaced.entry, nullptr);
    EXPECT_NE(replaced.entry, held.entry);
    EXPECT_EQ(std::string(replaced.addr, file / 2), std::string(file / 2, 'n'));
    EXPECT_EQ(std::string(held.addr, file), old_text);
    EXPECT_LE(cache.mapped_bytes(), cache.budget());
    map_cache::release(replaced.entry);

    map_cache::release(held.entry);
    EXPECT_LE(cache.mapped_bytes(), cache.budget());
}

TEST_F(MapCacheTest, SizeZeroAndFailuresAreReportedWithoutAMapping) {
    map_cache cache(1 << 20);
    MakeFile(Root("empty"), "");
    MakeFile(Root("gone"), "x");
    const struct stat gone = StatOf(Root("gone"));
    ASSERT_EQ(unlink(Root("gone").c_str()), 0);
    MakeDir(Root("dir"));

    struct stat empty = StatOf(Root("empty"));
    const map_cache::result e = cache.acquire(Root("empty").c_str(), empty);
    EXPECT_EQ(e.what, outcome::mapped);
    EXPECT_EQ(e.addr, nullptr);
    EXPECT_EQ(e.entry, nullptr);
    EXPECT_EQ(cache.acquire(Root("gone").c_str(), gone).what, outcome::missing);
    struct stat dir = StatOf(Root("dir"));
    dir.st_size = 10;  // as if it had been a file when it was looked at
    EXPECT_EQ(cache.acquire(Root("dir").c_str(), dir).what, outcome::not_regular);
    EXPECT_EQ(cache.entries(), 0u);
}

// Through the record, as the server serves: each time the client gets what
// the file holds at the time of its request.
class CachedServeTest : public ConnTest {
  protected:
    void SetUp() override {
        ConnTest::SetUp();
        saved_cache_ = http_conn::m_map_cache;
        http_conn::m_map_cache = &cache_;
    }
    void TearDown() override {
        ConnTest::TearDown();
        http_conn::m_map_cache = saved_cache_;
    }
    std::string Body(const std::string& target) {
        const std::string got = Serve("GET " + target + " HTTP/1.1\r\n\r\n");
        const size_t at = got.find("\r\n\r\n");
        Open();
        return at == std::string::npos ? got : got.substr(at + 4);
    }

    map_cache cache_{1 << 20};
    map_cache* saved_cache_ = nullptr;
};

TEST_F(CachedServeTest, ChangedReplacedAndRemovedFilesAreNeverServedStale) {
    const std::string path = Root("page.html");
    MakeFile(path, "first version");
    EXPECT_EQ(Body("/page.html"), "first version");
    EXPECT_EQ(cache_.entries(), 1u);

    // Rewritten in place, same size.
    support::write_file(path, "other version");
    EXPECT_EQ(Body("/page.html"), "other version");
    // Rewritten in place, another size.
    support::write_file(path, "third, longer version");
    EXPECT_EQ(Body("/page.html"), "third, longer version");
    // Replaced by another file.
    MakeFile(Root("next"), "replacement");
    ASSERT_EQ(std::rename(Root("next").c_str(), path.c_str()), 0);
    EXPECT_EQ(Body("/page.html"), "replacement");
    // Removed.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(Body("/page.html"), "The requested file was not found on this server.\n");
    // Readable by others no more.
    MakeFile(path, "private");
    EXPECT_EQ(Body("/page.html"), "private");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    EXPECT_EQ(Body("/page.html"), "You do not have permission to get file from this server.\n");
    EXPECT_LE(cache_.mapped_bytes(), cache_.budget());
}

TEST_F(CachedServeTest, ResponseHoldsItsMappingUntilItIsSentOrClosed) {
    MakeFile(Root("page.html"), std::string(5000, 'c'));
    Feed("GET /page.html HTTP/1.1\r\n\r\n");
    testing::internal::CaptureStdout();
    conn_->process();
    testing::internal::GetCapturedStdout();
    ASSERT_NE(conn_->m_map_entry, nullptr);
    map_entry* entry = conn_->m_map_entry;
    EXPECT_EQ(entry->holds.load(), 1);
    EXPECT_EQ(conn_->m_map, entry->addr);

    // A hang-up before the response went out lets go of it as well.
    conn_->close_con();
    EXPECT_EQ(entry->holds.load(), 0);
    EXPECT_EQ(conn_->m_map, nullptr);
    EXPECT_EQ(conn_->m_map_entry, nullptr);
    // Kept for the next response, not unmapped.
    EXPECT_TRUE(Mapped(Root("page.html")));
}

}  // namespace
}  // namespace conn_test
