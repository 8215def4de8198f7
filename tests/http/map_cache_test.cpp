// The mapping cache: what proves an entry current, the byte budget and its
// least-recently-used order, held mappings, and files that change under it.
#include "http/map_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/conn_fixture.h"
#include "tests/http/syscall_seams.h"

namespace conn_test {
namespace {

using outcome = map_cache::outcome;

// Lines of this process's address map that map the file at `path`, under
// its name or, once it is replaced or removed, as deleted.
int MappingsOf(const std::string& path) {
    std::istringstream maps(support::read_file("/proc/self/maps"));
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        const size_t at = line.find('/');
        if (at == std::string::npos) continue;
        const std::string name = line.substr(at);
        if (name == path || name == path + " (deleted)") ++count;
    }
    return count;
}

class MapCacheTest : public ConnTest {
  protected:
    // Acquires `name` from `cache` as resolution does: through a descriptor
    // and its fstat, which `change` may alter to stand for a file that
    // changed. The cache must leave the descriptor open.
    map_cache::result Acquire(map_cache& cache, const std::string& name,
                              void (*change)(struct stat& st) = nullptr) {
        const int fd = open(Root(name).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << name;
        struct stat st {};
        EXPECT_EQ(fstat(fd, &st), 0);
        if (change != nullptr) change(st);
        const map_cache::result r = cache.acquire(fd, st);
        EXPECT_EQ(close(fd), 0) << "the caller's descriptor was closed";
        return r;
    }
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
    const std::string path = Root("page.html");
    MakeFile(path, std::string(3000, 'p'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        map_cache cache(1 << 20);
        const map_cache::result first = Acquire(cache, "page.html");
        ASSERT_EQ(first.what, outcome::mapped);
        ASSERT_NE(first.entry, nullptr);
        map_cache::release(first.entry);

        // The same status: the same mapping.
        const map_cache::result same = Acquire(cache, "page.html");
        EXPECT_EQ(same.entry, first.entry);
        EXPECT_EQ(same.addr, first.addr);
        EXPECT_EQ(MappingsOf(path), 1);

        // One field off: the entry proves nothing, the file is mapped anew
        // beside the old mapping, which its holder still reads.
        const map_cache::result differs = Acquire(cache, "page.html", c.change);
        ASSERT_EQ(differs.what, outcome::mapped);
        EXPECT_NE(differs.entry, same.entry);
        EXPECT_NE(differs.addr, same.addr);
        EXPECT_EQ(MappingsOf(path), 2);
        EXPECT_EQ(std::string(differs.addr, static_cast<size_t>(differs.size)),
                  std::string(static_cast<size_t>(differs.size), 'p'));
        EXPECT_EQ(std::string(same.addr, 3000), std::string(3000, 'p'));
        map_cache::release(same.entry);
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
    char* a_addr = nullptr;
    for (const char* name : {"a", "b", "c", "d"}) {
        const map_cache::result r = Acquire(cache, name);
        ASSERT_NE(r.entry, nullptr) << name;
        if (name[0] == 'a') a_addr = r.addr;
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

    const map_cache::result a = Acquire(cache, "a");
    EXPECT_EQ(a.addr, a_addr) << "a stayed";
    map_cache::release(a.entry);
    // Now c is the least recently used, and makes room for b.
    const map_cache::result b = Acquire(cache, "b");
    ASSERT_NE(b.entry, nullptr);
    map_cache::release(b.entry);
    EXPECT_TRUE(Mapped(Root("b")));
    EXPECT_FALSE(Mapped(Root("c")));
    EXPECT_LE(cache.mapped_bytes(), cache.budget());
}

TEST_F(MapCacheTest, BigFileIsOneMappingSharedByItsHoldersAndGoesAfterTheLast) {
    map_cache cache(64 << 10);
    const size_t size = (16 << 10) + 1;  // above a quarter of the budget
    const std::string big = Root("big");
    MakeFile(big, std::string(size, 'b'));
    MakeFile(Root("small"), "s");

    const map_cache::result first = Acquire(cache, "big");
    const map_cache::result second = Acquire(cache, "big");
    ASSERT_EQ(first.what, outcome::mapped);
    ASSERT_NE(first.entry, nullptr);
    EXPECT_EQ(second.entry, first.entry);
    EXPECT_EQ(second.addr, first.addr);
    EXPECT_EQ(second.size, static_cast<off_t>(size));
    EXPECT_EQ(MappingsOf(big), 1);
    // Shared, not kept: it takes nothing from the small files' budget.
    EXPECT_EQ(cache.mapped_bytes(), 0u);
    EXPECT_EQ(cache.entries(), 1u);

    // A worker passing by leaves it to the holder that is left.
    map_cache::release(first.entry);
    map_cache::release(Acquire(cache, "small").entry);
    EXPECT_EQ(MappingsOf(big), 1);
    EXPECT_EQ(std::string(second.addr, size), std::string(size, 'b'));

    // The last release makes no system call; the next worker unmaps.
    map_cache::release(second.entry);
    EXPECT_EQ(MappingsOf(big), 1);
    map_cache::release(Acquire(cache, "small").entry);
    EXPECT_EQ(MappingsOf(big), 0);
    EXPECT_EQ(cache.entries(), 1u);

    // Unheld but not yet unmapped, it serves the next request of its file.
    const map_cache::result again = Acquire(cache, "big");
    map_cache::release(again.entry);
    const map_cache::result reused = Acquire(cache, "big");
    EXPECT_EQ(reused.addr, again.addr);
    EXPECT_EQ(MappingsOf(big), 1);
    map_cache::release(reused.entry);
}

TEST_F(MapCacheTest, ChangedBigFileGetsANewMappingWhileTheOldStaysForItsHolder) {
    struct Case {
        const char* name;
        bool replaced;  // by another file under the same name; else rewritten in place
    };
    const Case cases[] = {{"rewritten in place", false}, {"replaced", true}};
    const size_t size = 40 << 10;
    const std::string big = Root("big");
    MakeFile(Root("small"), "s");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        map_cache cache(64 << 10);
        MakeFile(big, std::string(size, 'o'));
        const map_cache::result old = Acquire(cache, "big");
        ASSERT_NE(old.entry, nullptr);

        const std::string fresh_text(size + 100, 'n');
        if (c.replaced) {
            MakeFile(Root("big.new"), fresh_text);
            ASSERT_EQ(std::rename(Root("big.new").c_str(), big.c_str()), 0);
        } else {
            support::write_file(big, fresh_text);
        }
        const map_cache::result fresh = Acquire(cache, "big");
        ASSERT_NE(fresh.entry, nullptr);
        EXPECT_NE(fresh.entry, old.entry);
        EXPECT_NE(fresh.addr, old.addr);
        EXPECT_EQ(fresh.size, static_cast<off_t>(fresh_text.size()));
        EXPECT_EQ(std::string(fresh.addr, fresh_text.size()), fresh_text);
        EXPECT_EQ(MappingsOf(big), 2);
        // A file replaced keeps its bytes for the response reading them; one
        // rewritten in place shows what the disk holds, as any mapping does.
        if (c.replaced) {
            EXPECT_EQ(std::string(old.addr, size), std::string(size, 'o'));
        }

        // A later request shares the new mapping, never the old.
        const map_cache::result later = Acquire(cache, "big");
        EXPECT_EQ(later.entry, fresh.entry);
        map_cache::release(later.entry);

        map_cache::release(old.entry);
        map_cache::release(Acquire(cache, "small").entry);
        EXPECT_EQ(MappingsOf(big), 1);
        map_cache::release(fresh.entry);
        map_cache::release(Acquire(cache, "small").entry);
        EXPECT_EQ(MappingsOf(big), 0);
    }
}

TEST_F(MapCacheTest, FileFindingTheBudgetHeldIsSharedButNotKept) {
    const size_t file = 16 << 10;
    map_cache cache(4 * file);
    std::vector<map_cache::result> held;
    for (const char* name : {"a", "b", "c", "d", "e"})
        MakeFile(Root(name), std::string(file, name[0]));
    for (const char* name : {"a", "b", "c", "d"}) held.push_back(Acquire(cache, name));
    EXPECT_EQ(cache.mapped_bytes(), 4 * file);

    const map_cache::result e1 = Acquire(cache, "e");
    const map_cache::result e2 = Acquire(cache, "e");
    ASSERT_NE(e1.entry, nullptr);
    EXPECT_EQ(e2.entry, e1.entry);
    EXPECT_EQ(MappingsOf(Root("e")), 1);
    EXPECT_EQ(cache.mapped_bytes(), 4 * file);
    map_cache::release(e1.entry);
    map_cache::release(e2.entry);

    // Room again: e goes with its last release, and the next e is kept.
    map_cache::release(held[0].entry);
    const map_cache::result b = Acquire(cache, "b");
    map_cache::release(b.entry);
    EXPECT_EQ(MappingsOf(Root("e")), 0);
    const map_cache::result e3 = Acquire(cache, "e");
    map_cache::release(e3.entry);
    EXPECT_FALSE(Mapped(Root("a"))) << "pushed out for e";
    map_cache::release(Acquire(cache, "b").entry);
    EXPECT_EQ(MappingsOf(Root("e")), 1) << "kept once unheld";
    EXPECT_EQ(cache.mapped_bytes(), 4 * file);
    for (size_t i = 1; i < held.size(); ++i) map_cache::release(held[i].entry);
}

TEST_F(MapCacheTest, WorkersAskingForOneBigFileAtOnceShareOneMapping) {
    constexpr int kWorkers = 8;
    constexpr int kRounds = 50;
    map_cache cache(64 << 10);
    const std::string big = Root("big");
    MakeFile(big, std::string(1 << 20, 'w'));
    for (int round = 0; round < kRounds; ++round) {
        std::vector<map_cache::result> got(kWorkers);
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w) {
            workers.emplace_back([&, w] { got[w] = Acquire(cache, "big"); });
        }
        for (auto& t : workers) t.join();
        for (const map_cache::result& r : got) {
            ASSERT_NE(r.entry, nullptr);
            EXPECT_EQ(r.addr, got[0].addr);
        }
        // The mappings made in vain are gone, the shared one stays.
        EXPECT_EQ(MappingsOf(big), 1);
        // Released from another thread, as the loop does.
        std::thread([&] {
            for (const map_cache::result& r : got) map_cache::release(r.entry);
        }).join();
    }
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
        ASSERT_NE(r.entry, nullptr);
        map_cache::release(r.entry);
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
    MakeFile(Root("empty"), "");
    MakeFile(Root("page"), "x");
    MakeDir(Root("dir"));
    struct Case {
        const char* name;
        const char* file;
        int flags;
        outcome expected;
    };
    const Case cases[] = {
        {"size 0", "empty", O_RDONLY, outcome::mapped},
        // Not readable through this descriptor: mmap refuses it.
        {"write-only descriptor", "page", O_WRONLY, outcome::failed},
        // A kind of file mmap does not take.
        {"folder", "dir", O_RDONLY, outcome::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        map_cache cache(1 << 20);
        const int fd = open(Root(c.file).c_str(), c.flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        if (S_ISDIR(st.st_mode)) st.st_size = 10;
        for (const map_cache::result& r : {cache.acquire(fd, st), map_cache::map_file(fd, st)}) {
            EXPECT_EQ(r.what, c.expected);
            EXPECT_EQ(r.addr, nullptr);
            EXPECT_EQ(r.entry, nullptr);
        }
        EXPECT_EQ(cache.entries(), 0u);
        EXPECT_EQ(cache.mapped_bytes(), 0u);
        EXPECT_EQ(close(fd), 0);
    }
}

// Through the record, as the server serves: each time the client gets what
// the file holds at the time of its request.
class CachedServeTest : public ConnTest {
  protected:
    void SetUp() override {
        ConnTest::SetUp();
        loop_.files = &cache_;
    }
    std::string Body(const std::string& target) {
        const std::string got = Serve("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
        const size_t at = got.find("\r\n\r\n");
        Open();
        return at == std::string::npos ? got : got.substr(at + 4);
    }

    map_cache cache_{1 << 20};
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
    Feed("GET /page.html HTTP/1.1\r\nHost: h\r\n\r\n");
    testing::internal::CaptureStdout();
    // A socket that takes nothing yet: the response stays unsent, whether
    // the record sends at once (the site build) or the loop does.
    seams::ScriptWritev(fd_, {seams::WOULD_BLOCK});
    conn_->process();
    seams::Reset();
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
