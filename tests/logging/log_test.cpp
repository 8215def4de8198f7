// The log, one scenario per child process: the log is a process-wide
// singleton that writes under a relative directory, so each scenario gets a
// fresh instance and its own working directory inside an EXPECT_EXIT child,
// and the parent reads the files the child left behind.
//
// Dates come from a replaceable clock where the file name or the timestamp
// is checked; the local zone is pinned to UTC so both sides agree on it.
#include "logging/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

// The log's test seams; a friend of Log.
struct LogSeam {
    static void SetClock(Log::TimeSource source) { Log::timeSource_ = source; }
    static void SetWriterPause(void (*pause)()) { Log::writerPause_ = pause; }
    static bool QueueFull() { return Log::Instance()->lineQueue_->full(); }
    static bool QueueEmpty() { return Log::Instance()->lineQueue_->empty(); }
    static void SetFolderCap(unsigned long long bytes) { Log::folderCap_ = bytes; }
    static void SetSteadyClock(Log::SteadyMs clock) { Log::steadyClock_ = clock; }
};

namespace {

using namespace std::chrono_literals;
using support::file_exists;
using support::has_shape;
using support::read_file;
using support::split_lines;

// The parent's working folder, handed to the re-executed death-test child.
constexpr char WORKDIR_ENV[] = "LOG_TEST_WORKDIR";
constexpr size_t PREFIX = 36;  // timestamp and level title

// ---- the replaceable clock -------------------------------------------------

std::atomic<long long> fake_now_us{0};

void fake_clock(timeval* now) {
    const long long us = fake_now_us;
    now->tv_sec = static_cast<time_t>(us / 1000000);
    now->tv_usec = static_cast<suseconds_t>(us % 1000000);
}

// Microseconds since the epoch of a local date and time.
long long local_us(int year, int month, int day, int hour, int minute, int second, long us) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return static_cast<long long>(mktime(&t)) * 1000000 + us;
}

void use_fake_clock(long long us) {
    fake_now_us = us;
    LogSeam::SetClock(fake_clock);
}

// ---- a gate that parks the writer thread after it has taken a line --------

struct WriterGate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int parked = 0;
} gate;

void park_writer() {
    std::unique_lock<std::mutex> lock(gate.m);
    ++gate.parked;
    gate.cv.notify_all();
    gate.cv.wait(lock, [] { return gate.open; });
}

bool writer_parked() {
    std::unique_lock<std::mutex> lock(gate.m);
    return gate.cv.wait_for(lock, 5s, [] { return gate.parked > 0; });
}

void open_gate() {
    std::lock_guard<std::mutex> lock(gate.m);
    gate.open = true;
    gate.cv.notify_all();
}

// ---- child-side helpers ----------------------------------------------------

// A failed check inside the child ends it with a message the parent shows.
void require(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "child check failed: %s\n", what.c_str());
        std::fflush(stderr);
        _exit(3);
    }
}

int thread_count() {
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    require(dir != nullptr, "open /proc/self/task");
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n;
}

// Runs body(0) .. body(count - 1) on their own threads and waits for all.
void run_threads(int count, const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) threads.emplace_back(body, t);
    for (std::thread& thread : threads) thread.join();
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The message part of each line.
std::vector<std::string> messages(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines)
        out.push_back(line.size() >= PREFIX ? line.substr(PREFIX) : line);
    return out;
}

std::string date_name(time_t seconds) {
    tm t{};
    localtime_r(&seconds, &t);
    char name[32];
    std::snprintf(name, sizeof name, "%04d_%02d_%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return name;
}

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        setenv("TZ", "UTC0", 1);
        tzset();
        if (const char* inherited = std::getenv(WORKDIR_ENV)) {
            workdir_ = inherited;  // this is the death-test child
        } else {
            tmp_ = std::make_unique<support::TempDir>();
            workdir_ = tmp_->path();
            setenv(WORKDIR_ENV, workdir_.c_str(), 1);
        }
    }
    void TearDown() override {
        if (tmp_) unsetenv(WORKDIR_ENV);
    }

    // Runs `scenario` in a child with a fresh log, inside the working
    // folder, and expects it to end normally (static destruction included).
    void RunInChild(const std::function<void()>& scenario) {
        EXPECT_EXIT(
            {
                require(chdir(workdir_.c_str()) == 0, "chdir to the working folder");
                scenario();
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }

    bool InParent() const { return tmp_ != nullptr; }
    std::string Path(const std::string& relative) const { return workdir_ + "/" + relative; }
    std::string File(const std::string& name) const { return Path("log/" + name); }
    std::vector<std::string> Lines(const std::string& name) const {
        return split_lines(read_file(File(name)));
    }

    std::string workdir_;
    std::unique_ptr<support::TempDir> tmp_;
};

// Each of `lines` ends in "n=<first + index>".
void expect_numbered(const std::vector<std::string>& lines, int first) {
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string want = "n=" + std::to_string(first + static_cast<int>(i));
        if (!ends_with(lines[i], want)) {
            ADD_FAILURE() << "line " << i << " is '" << lines[i] << "', wanted it to end in "
                          << want;
            return;
        }
    }
}

// ---- before init -------------------------------------------------------------

TEST_F(LogTest, BeforeInitNothingIsWritten) {
    RunInChild([] {
        Log* log = Log::Instance();
        require(log == Log::Instance(), "one instance");
        require(!log->IsOpen(), "closed before init");
        require(log->GetLevel() == 0, "level 0 before init");
        LOG_ERROR("never %d", 1);
        log->write(3, "bypassing the open test %d", 2);
        log->flush();
    });
    EXPECT_FALSE(file_exists(Path("log")));
}

// ---- line layout -------------------------------------------------------------

TEST_F(LogTest, LineLayoutAndLevelTitles) {
    struct Row {
        int level;
        const char* title;
    };
    static const Row rows[] = {{0, "[debug]: "}, {1, "[info] : "}, {2, "[warn] : "},
                               {3, "[error]: "}, {7, "[info] : "}, {-1, "[info] : "},
                               {4, "[info] : "}};
    RunInChild([] {
        use_fake_clock(local_us(2024, 5, 1, 9, 3, 7, 42));
        Log::Instance()->init(0, "./log", ".log", 0);
        for (const Row& row : rows) Log::Instance()->write(row.level, "level %d", row.level);
        Log::Instance()->write(1, "%s=%d|%5.2f|%c", "x", 5, 3.14159, 'z');
    });
    const std::vector<std::string> lines = Lines("2024_05_01.log");
    ASSERT_EQ(lines.size(), std::size(rows) + 1);
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE("level " + std::to_string(rows[i].level));
        EXPECT_EQ(lines[i], std::string("2024-05-01 09:03:07.000042 ") + rows[i].title + "level " +
                                std::to_string(rows[i].level));
    }
    EXPECT_EQ(lines.back(), "2024-05-01 09:03:07.000042 [info] : x=5| 3.14|z");
    const std::string raw = read_file(File("2024_05_01.log"));
    EXPECT_EQ(raw.find('\0'), std::string::npos);
    EXPECT_TRUE(ends_with(raw, "z\n"));
}

TEST_F(LogTest, EveryLineCarriesItsOwnTimeAlsoWithinOneSecond) {
    struct Row {
        int hour, minute, second;
        long us;
        const char* stamp;
    };
    static const Row rows[] = {
        {9, 3, 7, 0, "2024-05-01 09:03:07.000000 "},
        {9, 3, 7, 7, "2024-05-01 09:03:07.000007 "},
        {9, 3, 7, 999999, "2024-05-01 09:03:07.999999 "},
        {9, 3, 8, 10, "2024-05-01 09:03:08.000010 "},
        {9, 3, 7, 120400, "2024-05-01 09:03:07.120400 "},
        {23, 59, 59, 999999, "2024-05-01 23:59:59.999999 "},
    };
    RunInChild([] {
        use_fake_clock(local_us(2024, 5, 1, 9, 3, 7, 0));
        Log::Instance()->init(0, "./log", ".log", 0);
        for (const Row& row : rows) {
            fake_now_us = local_us(2024, 5, 1, row.hour, row.minute, row.second, row.us);
            Log::Instance()->write(1, "at %ld", row.us);
        }
        // Seen by another thread first, the same second is made there anew.
        std::thread([] { Log::Instance()->write(1, "other thread"); }).join();
    });
    const std::vector<std::string> lines = Lines("2024_05_01.log");
    ASSERT_EQ(lines.size(), std::size(rows) + 1);
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(lines[i],
                  std::string(rows[i].stamp) + "[info] : at " + std::to_string(rows[i].us));
    }
    EXPECT_EQ(lines.back(), "2024-05-01 23:59:59.999999 [info] : other thread");
}

TEST_F(LogTest, RealClockNamesTheDayFileAndStampsTheLine) {
    const time_t before = time(nullptr);
    RunInChild([] {
        Log::Instance()->init(1, "./log", ".log", 0);
        LOG_INFO("hello %d", 7);
    });
    const time_t after = time(nullptr);
    std::string name = date_name(before) + ".log";
    if (!file_exists(File(name))) name = date_name(after) + ".log";
    const std::vector<std::string> lines = Lines(name);
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_TRUE(has_shape(lines[0], "dddd-dd-dd dd:dd:dd.dddddd [info] : hello 7")) << lines[0];
    std::string day = name.substr(0, 10);
    day[4] = '-';
    day[7] = '-';
    EXPECT_EQ(lines[0].substr(0, 10), day);
}

TEST_F(LogTest, StatementsFollowTheLevelGate) {
    RunInChild([] {
        use_fake_clock(local_us(2024, 5, 1, 12, 0, 0, 0));
        Log* log = Log::Instance();
        log->init(2, "./log", ".log", 0);
        require(log->IsOpen(), "open after init");
        require(log->GetLevel() == 2, "level from init");
        LOG_DEBUG("d");
        LOG_INFO("i");
        LOG_WARN("w");
        LOG_ERROR("e");
        log->SetLevel(0);
        require(log->GetLevel() == 0, "level after SetLevel");
        LOG_DEBUG("d2");
        log->SetLevel(3);
        int evaluated = 0;
        LOG_INFO("%d", ++evaluated);
        require(evaluated == 0, "a filtered statement does not evaluate its arguments");
    });
    EXPECT_EQ(messages(Lines("2024_05_01.log")), (std::vector<std::string>{"w", "e", "d2"}));
}

TEST_F(LogTest, LongMessageIsCutAt987AndTheBufferKeepsItsGrowth) {
    RunInChild([] {
        use_fake_clock(local_us(2024, 5, 1, 12, 0, 0, 0));
        Log::Instance()->init(1, "./log", ".log", 0);
        const std::string big(2000, 'm');
        LOG_INFO("%s", big.c_str());
        LOG_INFO("%s", big.c_str());
        LOG_INFO("short");
    });
    const std::string raw = read_file(File("2024_05_01.log"));
    EXPECT_EQ(raw.find('\0'), std::string::npos);
    const std::vector<std::string> lines = split_lines(raw);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "2024-05-01 12:00:00.000000 [info] : " + std::string(987, 'm'));
    // The line end grew the 1024-byte buffer to 1026, which it keeps.
    EXPECT_EQ(lines[1], "2024-05-01 12:00:00.000000 [info] : " + std::string(989, 'm'));
    EXPECT_EQ(lines[2], "2024-05-01 12:00:00.000000 [info] : short");
}

// ---- rotation ----------------------------------------------------------------

TEST_F(LogTest, RotatesEvery50000LinesIntoNumberedFiles) {
    RunInChild([] {
        use_fake_clock(local_us(2024, 5, 1, 12, 0, 0, 0));
        Log::Instance()->init(1, "./log", ".log", 0);
        for (int n = 1; n <= 100005; ++n) LOG_INFO("n=%d", n);
    });
    const std::vector<std::string> day = Lines("2024_05_01.log");
    const std::vector<std::string> first = Lines("2024_05_01-1.log");
    const std::vector<std::string> second = Lines("2024_05_01-2.log");
    ASSERT_EQ(day.size(), 50000u);
    ASSERT_EQ(first.size(), 50000u);
    ASSERT_EQ(second.size(), 5u);
    expect_numbered(day, 1);
    expect_numbered(first, 50001);
    expect_numbered(second, 100001);
    EXPECT_FALSE(file_exists(File("2024_05_01-3.log")));
}

TEST_F(LogTest, ConcurrentWritersRotateOnceAtEachBoundary) {
    constexpr int THREADS = 8;
    constexpr int EACH = 12501;
    RunInChild([] {
        use_fake_clock(local_us(2024, 5, 1, 12, 0, 0, 0));
        Log::Instance()->init(1, "./log", ".log", 0);
        // write without the per-statement flush: the tighter the loop, the
        // more often two threads meet at a boundary.
        run_threads(THREADS, [](int t) {
            for (int i = 0; i < EACH; ++i) Log::Instance()->write(1, "t=%d i=%d", t, i);
        });
    });
    const std::vector<std::string> files[] = {Lines("2024_05_01.log"), Lines("2024_05_01-1.log"),
                                              Lines("2024_05_01-2.log")};
    EXPECT_EQ(files[0].size(), 50000u);
    EXPECT_EQ(files[1].size(), 50000u);
    EXPECT_EQ(files[2].size(), static_cast<size_t>(THREADS * EACH - 100000));
    EXPECT_FALSE(file_exists(File("2024_05_01-3.log")));
    // Every line once, each thread's lines in order across the files.
    std::vector<int> next(THREADS, 0);
    std::set<std::string> seen;
    for (const auto& lines : files) {
        for (const std::string& line : lines) {
            int t = -1;
            int i = -1;
            ASSERT_EQ(std::sscanf(line.c_str() + PREFIX, "t=%d i=%d", &t, &i), 2) << line;
            ASSERT_TRUE(t >= 0 && t < THREADS) << line;
            EXPECT_EQ(i, next[t]) << "thread " << t;
            next[t] = i + 1;
            EXPECT_TRUE(seen.insert(line.substr(PREFIX)).second) << line;
        }
    }
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(next[t], EACH) << "thread " << t;
}

TEST_F(LogTest, FirstLineAfterMidnightOpensTheNewDayAndRestartsTheCount) {
    RunInChild([] {
        use_fake_clock(local_us(2024, 5, 1, 23, 59, 59, 900000));
        Log::Instance()->init(1, "./log", ".log", 0);
        LOG_INFO("a");
        LOG_INFO("b");
        LOG_INFO("c");
        fake_now_us = local_us(2024, 5, 2, 0, 0, 0, 1);
        for (int n = 1; n <= 50001; ++n) LOG_INFO("n=%d", n);
    });
    EXPECT_EQ(messages(Lines("2024_05_01.log")), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(file_exists(File("2024_05_01-1.log")));
    const std::vector<std::string> day2 = Lines("2024_05_02.log");
    ASSERT_EQ(day2.size(), 50000u);
    EXPECT_EQ(day2[0], "2024-05-02 00:00:00.000001 [info] : n=1");
    expect_numbered(day2, 1);
    const std::vector<std::string> day2_more = Lines("2024_05_02-1.log");
    ASSERT_EQ(day2_more.size(), 1u);
    expect_numbered(day2_more, 50001);
}

TEST_F(LogTest, OnlyTheDayOfTheMonthDecidesADayChange) {
    RunInChild([] {
        use_fake_clock(local_us(2024, 1, 5, 12, 0, 0, 0));
        Log::Instance()->init(1, "./log", ".log", 0);
        LOG_INFO("jan");
        fake_now_us = local_us(2024, 2, 5, 12, 0, 0, 0);
        LOG_INFO("feb");
        fake_now_us = local_us(2024, 2, 6, 12, 0, 0, 0);
        LOG_INFO("next");
    });
    EXPECT_EQ(messages(Lines("2024_01_05.log")), (std::vector<std::string>{"jan", "feb"}));
    EXPECT_FALSE(file_exists(File("2024_02_05.log")));
    EXPECT_EQ(messages(Lines("2024_02_06.log")), (std::vector<std::string>{"next"}));
}

// ---- init --------------------------------------------------------------------

TEST_F(LogTest, InitTwiceMakesOneQueueAndOneWriter) {
    RunInChild([] {
        use_fake_clock(local_us(2024, 5, 1, 12, 0, 0, 0));
        // A first thread lets a sanitizer start its own helper thread now,
        // so that the count below sees only the log's writer.
        std::thread([] {}).join();
        const int threads = thread_count();
        Log::Instance()->init(1, "./log", ".log", 1024);
        require(thread_count() == threads + 1, "one writer after the first init");
        LOG_INFO("before");
        Log::Instance()->init(1, "./log", ".log", 1);
        require(thread_count() == threads + 1, "still one writer after the second init");
        LOG_INFO("after");
    });
    EXPECT_EQ(messages(Lines("2024_05_01.log")), (std::vector<std::string>{"before", "after"}));
}

TEST_F(LogTest, QueueSwitchOffGivesDirectModeWhileTheWriterIdles) {
    RunInChild([this] {
        use_fake_clock(local_us(2024, 5, 1, 12, 0, 0, 0));
        LogSeam::SetWriterPause(park_writer);
        Log::Instance()->init(1, "./log", ".log", 1024);
        LOG_INFO("queued");
        require(writer_parked(), "writer took the queued line");
        Log::Instance()->init(1, "./log", ".log", 0);
        LOG_INFO("direct");
        require(messages(Lines("2024_05_01.log")) == std::vector<std::string>{"direct"},
                "only the direct line is in the file while the writer is parked");
        open_gate();
    });
    EXPECT_EQ(messages(Lines("2024_05_01.log")), (std::vector<std::string>{"direct", "queued"}));
}

TEST_F(LogTest, MissingDirectoryIsCreatedOneLevel) {
    RunInChild([] {
        umask(0);
        use_fake_clock(local_us(2024, 5, 1, 12, 0, 0, 0));
        Log::Instance()->init(1, "./fresh", ".txt", 0);
        LOG_INFO("in fresh");
    });
    struct stat st {};
    ASSERT_EQ(stat(Path("fresh").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    EXPECT_EQ(messages(split_lines(read_file(Path("fresh/2024_05_01.txt")))),
              (std::vector<std::string>{"in fresh"}));
}

TEST_F(LogTest, ExistingDayFileIsAppendedTo) {
    // The re-executed child runs this too; only the parent prepares the file.
    if (InParent()) {
        ASSERT_EQ(mkdir(Path("log").c_str(), 0755), 0);
        support::write_file(File("2024_05_01.log"), "from an earlier run\n");
    }
    RunInChild([] {
        use_fake_clock(local_us(2024, 5, 1, 12, 0, 0, 0));
        Log::Instance()->init(1, "./log", ".log", 0);
        LOG_INFO("again");
    });
    const std::vector<std::string> lines = Lines("2024_05_01.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "from an earlier run");
    EXPECT_EQ(lines[1], "2024-05-01 12:00:00.000000 [info] : again");
}

// ---- queued mode -------------------------------------------------------------

TEST_F(LogTest, StalledWriterSendsThe1001stLineDirect) {
    RunInChild([this] {
        use_fake_clock(local_us(2024, 5, 1, 12, 0, 0, 0));
        LogSeam::SetWriterPause(park_writer);
        Log::Instance()->init(1, "./log", ".log", 1024);
        LOG_INFO("held");
        require(writer_parked(), "writer took the first line");
        for (int n = 1; n <= 1000; ++n) LOG_INFO("n=%d", n);
        require(LogSeam::QueueFull(), "1000 lines pending");
        LOG_INFO("direct");
        require(LogSeam::QueueFull(), "the queue stays at 1000");
        require(messages(Lines("2024_05_01.log")) == std::vector<std::string>{"direct"},
                "the 1001st line is in the file ahead of the queued ones");
        open_gate();
    });
    const std::vector<std::string> lines = Lines("2024_05_01.log");
    ASSERT_EQ(lines.size(), 1002u);
    EXPECT_TRUE(ends_with(lines[0], "] : direct"));
    EXPECT_TRUE(ends_with(lines[1], "] : held"));
    expect_numbered(std::vector<std::string>(lines.begin() + 2, lines.end()), 1);
}

TEST_F(LogTest, ExitDrainsTheQueuedLines) {
    RunInChild([] {
        use_fake_clock(local_us(2024, 5, 1, 12, 0, 0, 0));
        LogSeam::SetWriterPause(park_writer);
        Log::Instance()->init(1, "./log", ".log", 1024);
        LOG_INFO("n=0");
        require(writer_parked(), "writer took the first line");
        for (int n = 1; n < 1000; ++n) LOG_INFO("n=%d", n);
        require(!LogSeam::QueueEmpty(), "lines are pending at exit");
        // Registered after the log exists, so it runs just before the log's
        // destructor: the writer is still parked when the exit begins.
        std::atexit(open_gate);
    });
    const std::string raw = read_file(File("2024_05_01.log"));
    EXPECT_EQ(raw.find('\0'), std::string::npos) << "a queued line's zero reached the file";
    const std::vector<std::string> lines = split_lines(raw);
    ASSERT_EQ(lines.size(), 1000u);
    expect_numbered(lines, 0);
}

TEST_F(LogTest, QueuedLinesReachTheFileWhileTheLogIdles) {
    RunInChild([] {
        use_fake_clock(local_us(2024, 5, 1, 12, 0, 0, 0));
        Log::Instance()->init(1, "./log", ".log", 1024);
        for (int n = 0; n < 200; ++n) LOG_INFO("n=%d", n);
        // No statement follows: the writer itself must hand the tail over.
        require(support::wait_until(
                    [] { return split_lines(read_file("log/2024_05_01.log")).size() == 200; }),
                "every queued line is in the file without a later statement");
    });
    expect_numbered(Lines("2024_05_01.log"), 0);
}

TEST_F(LogTest, ExitAfterBusyQueuedWritersLosesNoLine) {
    constexpr int THREADS = 3;
    constexpr int EACH = 3000;
    RunInChild([] {
        use_fake_clock(local_us(2024, 5, 1, 12, 0, 0, 0));
        Log::Instance()->init(1, "./log", ".log", 1024);
        run_threads(THREADS, [](int t) {
            for (int i = 0; i < EACH; ++i) LOG_INFO("t=%d i=%d", t, i);
        });
    });
    std::set<std::string> seen;
    for (const std::string& m : messages(Lines("2024_05_01.log"))) {
        EXPECT_TRUE(seen.insert(m).second) << "twice: " << m;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(THREADS * EACH));
}

TEST_F(LogTest, LinesQueuedAtARotationGoIntoTheNewFile) {
    RunInChild([] {
        use_fake_clock(local_us(2024, 5, 1, 23, 59, 59, 0));
        LogSeam::SetWriterPause(park_writer);
        Log::Instance()->init(1, "./log", ".log", 1024);
        LOG_INFO("held");
        require(writer_parked(), "writer took the first line");
        LOG_INFO("q1");
        LOG_INFO("q2");
        fake_now_us = local_us(2024, 5, 2, 0, 0, 1, 0);
        LOG_INFO("d2");
        open_gate();
    });
    ASSERT_TRUE(file_exists(File("2024_05_01.log")));
    EXPECT_EQ(read_file(File("2024_05_01.log")), "");
    EXPECT_EQ(messages(Lines("2024_05_02.log")),
              (std::vector<std::string>{"held", "q1", "q2", "d2"}));
}

// ---- flush against a stream being replaced -----------------------------------

// ---- the access log -----------------------------------------------------------

std::string access_line(int n) { return "access n=" + std::to_string(n) + "\n"; }

TEST_F(LogTest, AccessLinesGoThroughTheQueueIntoTheirOwnFile) {
    RunInChild([this] {
        use_fake_clock(local_us(2024, 5, 1, 12, 0, 0, 0));
        LogSeam::SetWriterPause(park_writer);
        Log::Instance()->init(1, "./log", ".log", 1024);
        require(Log::Instance()->OpenAccess("./log/access.log"), "open the access log");
        LOG_INFO("dated n=0");
        require(writer_parked(), "writer took the first line");
        for (int n = 1; n <= 1000; ++n) {
            if (n % 2 == 0) {
                Log::Instance()->WriteAccess(access_line(n));
            } else {
                LOG_INFO("dated n=%d", n);
            }
        }
        require(LogSeam::QueueFull(), "1000 lines pending");
        // A full queue: written at once by the caller, as a dated line is.
        Log::Instance()->WriteAccess("direct\n");
        require(read_file(File("access.log")) == "direct\n", "the direct line is in the file");
        std::atexit(open_gate);
    });
    const std::vector<std::string> access = Lines("access.log");
    ASSERT_EQ(access.size(), 501u);
    EXPECT_EQ(access[0], "direct");
    for (size_t i = 1; i < access.size(); ++i) {
        EXPECT_EQ(access[i] + "\n", access_line(static_cast<int>(2 * i))) << i;
    }
    const std::vector<std::string> dated = Lines("2024_05_01.log");
    ASSERT_EQ(dated.size(), 501u);
    for (const std::string& line : dated) EXPECT_NE(line.find("] : dated n="), std::string::npos);
    // Fixed name, never rotated, no part of the dated series' count.
    EXPECT_FALSE(file_exists(File("2024_05_01-1.log")));
}

TEST_F(LogTest, AccessLinesAreTakenAtEveryLevelOnlyOnceTheFileIsOpen) {
    RunInChild([] {
        Log::Instance()->init(3, "./log", ".log", 0);
        Log::Instance()->WriteAccess("before\n");
        require(!Log::Instance()->AccessOpen(), "not open yet");
        require(Log::Instance()->OpenAccess("./log/access.log"), "open the access log");
        Log::Instance()->WriteAccess("after\n");
    });
    EXPECT_EQ(read_file(File("access.log")), "after\n");
}

// Standard error of the child, kept in a file of the working folder so the
// parent can read it after the child has gone.
constexpr char CHILD_STDERR[] = "stderr.txt";
void capture_stderr(const char* file = CHILD_STDERR) {
    const int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    require(fd >= 0 && dup2(fd, STDERR_FILENO) == STDERR_FILENO, "redirect standard error");
    close(fd);
}

TEST_F(LogTest, ReopenMakesAMovedAccessLogAnew) {
    struct Case {
        const char* name;
        const char* dir;
        bool remove_folder;
    };
    const Case cases[] = {{"moved away", "moved", false}, {"folder moved away", "gone", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string err_file = std::string(c.dir) + ".stderr";
        RunInChild([c, err_file] {
            capture_stderr(err_file.c_str());
            use_fake_clock(local_us(2024, 5, 1, 12, 0, 0, 0));
            const std::string dir = std::string("./") + c.dir;
            const std::string access = dir + "/access.log";
            Log::Instance()->init(1, dir.c_str(), ".log", 1024);
            require(Log::Instance()->OpenAccess(access.c_str()), "open the access log");
            for (int n = 0; n < 100; ++n) Log::Instance()->WriteAccess(access_line(n));
            require(
                support::wait_until([&] { return split_lines(read_file(access)).size() == 100; }),
                "the first lines are written");
            if (c.remove_folder) {
                require(rename(dir.c_str(), (dir + ".old").c_str()) == 0, "rename the folder");
            } else {
                require(rename(access.c_str(), (access + ".1").c_str()) == 0, "rename");
            }
            require(Log::Instance()->Reopen(), "reopen");
            for (int n = 100; n < 150; ++n) Log::Instance()->WriteAccess(access_line(n));
        });
        const std::string old_name = c.remove_folder ? std::string(c.dir) + ".old/access.log"
                                                     : std::string(c.dir) + "/access.log.1";
        const std::vector<std::string> old_lines = split_lines(read_file(Path(old_name)));
        const std::vector<std::string> new_lines =
            split_lines(read_file(Path(std::string(c.dir) + "/access.log")));
        ASSERT_EQ(old_lines.size(), 100u);
        ASSERT_EQ(new_lines.size(), 50u);
        EXPECT_EQ(new_lines.front() + "\n", access_line(100));
        EXPECT_EQ(new_lines.back() + "\n", access_line(149));
        EXPECT_EQ(read_file(Path(err_file)), "");
    }
}

TEST_F(LogTest, ProcessesSharingTheAccessLogNeverInterleaveTheirLines) {
    constexpr int kProcesses = 4;
    constexpr int kLines = 3000;
    RunInChild([] {
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; ++p) {
            const pid_t pid = fork();
            require(pid >= 0, "fork");
            if (pid == 0) {
                // Each its own log, as each loop of the server has; one
                // access log for all. Lines longer than a page, so that a
                // line written in parts would show.
                const std::string dir = "./log" + std::to_string(p);
                Log::Instance()->init(1, dir.c_str(), ".log", 1024);
                require(Log::Instance()->OpenAccess("./shared/access.log"), "open");
                const std::string body(5000, static_cast<char>('a' + p));
                for (int n = 0; n < kLines; ++n) {
                    Log::Instance()->WriteAccess(std::to_string(p) + " " + std::to_string(n) + " " +
                                                 body + "\n");
                }
                std::exit(0);
            }
            children.push_back(pid);
        }
        for (pid_t pid : children) {
            int status = 0;
            require(
                waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
                "a writer ended well");
        }
    });
    const std::vector<std::string> lines = split_lines(read_file(Path("shared/access.log")));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kProcesses * kLines));
    // Every line whole, and each exactly once. (A caller that finds the
    // queue full writes its line at once, ahead of its queued ones, so the
    // order within a process is not kept.)
    std::set<std::pair<int, int>> seen;
    for (const std::string& line : lines) {
        int p = -1, n = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &p, &n), 2) << line.substr(0, 40);
        ASSERT_TRUE(p >= 0 && p < kProcesses && n >= 0 && n < kLines) << line.substr(0, 40);
        const std::string expected = std::to_string(p) + " " + std::to_string(n) + " " +
                                     std::string(5000, static_cast<char>('a' + p));
        ASSERT_EQ(line, expected) << "a line mixed with another, at " << line.substr(0, 40);
        EXPECT_TRUE(seen.insert({p, n}).second) << line.substr(0, 40);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kLines));
}

TEST_F(LogTest, FlushNeverMeetsAStreamBeingReplaced) {
    struct Case {
        const char* name;
        int queueSize;
        const char* dir;
    };
    for (const Case& c : {Case{"direct", 0, "./direct"}, Case{"queued", 1024, "./queued"}}) {
        SCOPED_TRACE(c.name);
        RunInChild([c] {
            use_fake_clock(local_us(2024, 5, 1, 12, 0, 0, 0));
            Log* log = Log::Instance();
            log->init(1, c.dir, ".log", c.queueSize);
            std::atomic<bool> stop{false};
            std::vector<std::thread> flushers;
            for (int i = 0; i < 3; ++i) {
                flushers.emplace_back([&] {
                    while (!stop) log->flush();
                });
            }
            std::thread writer([] {
                for (int n = 0; n < 2000; ++n) LOG_INFO("n=%d", n);
            });
            // Every init closes the stream in use and opens it again.
            for (int i = 0; i < 300; ++i) log->init(1, c.dir, ".log", c.queueSize);
            writer.join();
            stop = true;
            for (std::thread& t : flushers) t.join();
        });
        const std::vector<std::string> lines =
            split_lines(read_file(Path(std::string(c.dir) + "/2024_05_01.log")));
        EXPECT_EQ(lines.size(), 2000u);
        EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), 2000u);
    }
}

// ---- files that cannot be opened ------------------------------------------

// Child side: a log opened a second before midnight with one line, whose
// folder is then removed (and its name taken by a file, if asked), and the
// clock at midnight. Standard error is kept.
void take_the_folder_at_midnight(bool file_in_its_place) {
    capture_stderr();
    use_fake_clock(local_us(2024, 5, 1, 23, 59, 59, 0));
    Log::Instance()->init(1, "./log", ".log", 0);
    LOG_INFO("a");
    require(unlink("log/2024_05_01.log") == 0 && rmdir("log") == 0, "remove the folder");
    if (file_in_its_place) support::write_file("log", "");
    fake_now_us = local_us(2024, 5, 2, 0, 0, 0, 0);
}

TEST_F(LogTest, InitThatCannotOpenFailsWithTheReasonAndWritesNothing) {
    struct Case {
        const char* name;
        const char* dir;
        bool log_is_a_file;
        int err;
    };
    static const Case cases[] = {
        {"folder with a missing parent", "./missing/log", false, ENOENT},
        {"a file where the folder should be", "./log", true, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunInChild([c] {
            if (c.log_is_a_file) support::write_file("log", "not a folder\n");
            errno = 0;
            Log* log = Log::Instance();
            require(!log->init(1, c.dir, ".log", 1024), "init reports the failure");
            require(errno == c.err, std::string("errno is ") + strerror(errno));
            require(!log->IsOpen(), "the log stays closed");
            LOG_ERROR("never %d", 1);
        });
        EXPECT_FALSE(file_exists(Path("missing")));
        EXPECT_EQ(read_file(Path("log")), c.log_is_a_file ? "not a folder\n" : "");
        if (InParent()) std::remove(Path("log").c_str());
    }
}

TEST_F(LogTest, FailedReinitKeepsTheFileInUse) {
    RunInChild([] {
        use_fake_clock(local_us(2024, 5, 1, 12, 0, 0, 0));
        Log* log = Log::Instance();
        require(log->init(1, "./log", ".log", 0), "first init");
        LOG_INFO("a");
        require(!log->init(1, "./missing/log", ".log", 0), "second init fails");
        require(log->IsOpen(), "still open");
        LOG_INFO("b");
    });
    EXPECT_EQ(messages(Lines("2024_05_01.log")), (std::vector<std::string>{"a", "b"}));
}

// At a day change the folder is made again, as init makes it.
TEST_F(LogTest, RotationIntoARemovedFolderMakesItAgain) {
    RunInChild([] {
        take_the_folder_at_midnight(false);
        LOG_INFO("b");
    });
    EXPECT_EQ(messages(Lines("2024_05_02.log")), (std::vector<std::string>{"b"}));
    EXPECT_EQ(read_file(Path(CHILD_STDERR)), "");
}

// The next file's name is taken by a folder: the lines go on into the file
// in use, one notice says so, and the next boundary opens its file.
TEST_F(LogTest, RotationThatCannotOpenKeepsTheFileInUseUntilTheNextBoundary) {
    if (InParent()) {
        ASSERT_EQ(mkdir(Path("log").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(File("2024_05_01-1.log").c_str(), 0755), 0);
    }
    RunInChild([] {
        capture_stderr();
        use_fake_clock(local_us(2024, 5, 1, 12, 0, 0, 0));
        Log::Instance()->init(1, "./log", ".log", 0);
        for (int n = 1; n <= 100002; ++n) LOG_INFO("n=%d", n);
    });
    const std::vector<std::string> day = Lines("2024_05_01.log");
    ASSERT_EQ(day.size(), 100000u);
    expect_numbered(day, 1);
    const std::vector<std::string> second = Lines("2024_05_01-2.log");
    ASSERT_EQ(second.size(), 2u);
    expect_numbered(second, 100001);
    EXPECT_EQ(read_file(Path(CHILD_STDERR)),
              "log_test: log: cannot open ./log/2024_05_01-1.log: Is a directory; lines go on "
              "into ./log/2024_05_01.log\n");
}

// The folder is gone and a file holds its name, so neither the folder nor
// the file can be made: the lines go to standard error behind one notice,
// until a later day change finds the way clear again.
TEST_F(LogTest, RotationWithNoFileLeftWritesToStandardErrorUntilTheNextBoundary) {
    RunInChild([] {
        take_the_folder_at_midnight(true);
        LOG_INFO("b");
        LOG_INFO("c");
        require(unlink("log") == 0, "clear the way");
        fake_now_us = local_us(2024, 5, 3, 0, 0, 0, 0);
        LOG_INFO("d");
    });
    const std::vector<std::string> err = split_lines(read_file(Path(CHILD_STDERR)));
    ASSERT_EQ(err.size(), 3u);
    EXPECT_EQ(err[0],
              "log_test: log: cannot open ./log/2024_05_02.log: Not a directory; lines go to "
              "standard error");
    EXPECT_EQ(err[1], "2024-05-02 00:00:00.000000 [info] : b");
    EXPECT_EQ(err[2], "2024-05-02 00:00:00.000000 [info] : c");
    EXPECT_EQ(messages(Lines("2024_05_03.log")), (std::vector<std::string>{"d"}));
    EXPECT_FALSE(file_exists(File("2024_05_02.log")));
}

// ---- reopening on an operator's request --------------------------------------

// What happens to the day file before Reopen, and where the lines after it
// must go. The count goes on: 49999 lines before and two after put line
// 50000 into the day file and line 50001 into continuation file 1. Each case
// has a folder of its own, since the re-executed child passes the earlier
// cases' checks again.
TEST_F(LogTest, ReopenMakesTheDayFileAgainAndKeepsTheCount) {
    struct Case {
        const char* name;
        const char* dir;
        void (*before)(const std::string& day_file, const std::string& dir);
        const char* moved;  // where the old lines are afterwards, if elsewhere
        bool old_lines_kept;
    };
    static const Case cases[] = {
        {"left in place", "in_place", [](const std::string&, const std::string&) {}, nullptr, true},
        {"moved away", "moved",
         [](const std::string& day_file, const std::string&) {
             require(rename(day_file.c_str(), (day_file + ".1").c_str()) == 0, "rename");
         },
         "2024_05_01.log.1", true},
        {"removed", "removed",
         [](const std::string& day_file, const std::string&) {
             require(unlink(day_file.c_str()) == 0, "unlink");
         },
         nullptr, false},
        {"folder removed", "no_folder",
         [](const std::string& day_file, const std::string& dir) {
             require(unlink(day_file.c_str()) == 0 && rmdir(dir.c_str()) == 0, "rmdir");
         },
         nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string err_file = std::string(c.dir) + ".stderr";
        RunInChild([c, err_file] {
            capture_stderr(err_file.c_str());
            use_fake_clock(local_us(2024, 5, 1, 12, 0, 0, 0));
            const std::string dir = std::string("./") + c.dir;
            Log::Instance()->init(1, dir.c_str(), ".log", 0);
            for (int n = 1; n <= 49999; ++n) LOG_INFO("n=%d", n);
            c.before(dir + "/2024_05_01.log", dir);
            require(Log::Instance()->Reopen(), "reopen");
            LOG_INFO("n=%d", 50000);
            LOG_INFO("n=%d", 50001);
        });
        const auto lines_of = [&](const std::string& name) {
            return split_lines(read_file(Path(std::string(c.dir) + "/" + name)));
        };
        std::vector<std::string> day = lines_of("2024_05_01.log");
        if (c.moved != nullptr) {
            std::vector<std::string> old = lines_of(c.moved);
            old.insert(old.end(), day.begin(), day.end());
            day = old;
        }
        ASSERT_EQ(day.size(), c.old_lines_kept ? 50000u : 1u);
        expect_numbered(day, c.old_lines_kept ? 1 : 50000);
        const std::vector<std::string> next = lines_of("2024_05_01-1.log");
        ASSERT_EQ(next.size(), 1u);
        expect_numbered(next, 50001);
        EXPECT_EQ(read_file(Path(err_file)), "");
    }
}

TEST_F(LogTest, ReopenThatCannotOpenSaysSoOnceAndKeepsTheStream) {
    RunInChild([] {
        capture_stderr();
        use_fake_clock(local_us(2024, 5, 1, 12, 0, 0, 0));
        Log::Instance()->init(1, "./log", ".log", 0);
        LOG_INFO("a");
        require(rename("log/2024_05_01.log", "log/moved.log") == 0, "move the file");
        require(mkdir("log/2024_05_01.log", 0755) == 0, "a folder takes its name");
        require(!Log::Instance()->Reopen(), "reopen fails");
        LOG_INFO("b");
    });
    EXPECT_EQ(messages(Lines("moved.log")), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(read_file(Path(CHILD_STDERR)),
              "log_test: log: cannot reopen ./log/2024_05_01.log: Is a directory\n");
}

TEST_F(LogTest, ReopenBeforeInitFailsWithANotice) {
    RunInChild([] {
        capture_stderr();
        require(!Log::Instance()->Reopen(), "nothing to reopen");
        require(!Log::Instance()->IsOpen(), "still closed");
    });
    EXPECT_FALSE(file_exists(Path("log")));
    EXPECT_EQ(read_file(Path(CHILD_STDERR)),
              "log_test: log: cannot reopen the log: it was never opened\n");
}

// After a day change that found no way to its file, Reopen tries that day's
// file, not the one the lines went to last.
TEST_F(LogTest, ReopenAfterAFailedRotationOpensTheDueFile) {
    RunInChild([] {
        take_the_folder_at_midnight(true);
        LOG_INFO("b");
        require(unlink("log") == 0, "clear the way");
        require(Log::Instance()->Reopen(), "reopen");
        LOG_INFO("c");
    });
    EXPECT_EQ(messages(Lines("2024_05_02.log")), (std::vector<std::string>{"c"}));
    const std::vector<std::string> err = split_lines(read_file(Path(CHILD_STDERR)));
    ASSERT_EQ(err.size(), 2u);
    EXPECT_EQ(err[1], "2024-05-02 00:00:00.000000 [info] : b");
}

// A rotation by an operator while queued writers are busy: every line lands
// once, in some file. (Order is not asked for: a full queue sends a line
// straight to the file, ahead of older queued ones.)
TEST_F(LogTest, ReopenFromAnotherThreadUnderQueuedWritersLosesNoLine) {
    constexpr int THREADS = 3;
    constexpr int EACH = 4000;
    constexpr int ROTATIONS = 40;
    RunInChild([] {
        use_fake_clock(local_us(2024, 5, 1, 12, 0, 0, 0));
        Log::Instance()->init(1, "./log", ".log", 1024);
        std::thread operator_thread([] {
            for (int i = 0; i < ROTATIONS; ++i) {
                const std::string moved = "log/old-" + std::to_string(i);
                require(rename("log/2024_05_01.log", moved.c_str()) == 0, "rename");
                require(Log::Instance()->Reopen(), "reopen");
            }
        });
        run_threads(THREADS, [](int t) {
            for (int i = 0; i < EACH; ++i) LOG_INFO("t=%d i=%d", t, i);
        });
        operator_thread.join();
    });
    std::vector<std::string> all;
    for (int i = 0; i < ROTATIONS; ++i) {
        const std::vector<std::string> part = Lines("old-" + std::to_string(i));
        all.insert(all.end(), part.begin(), part.end());
    }
    const std::vector<std::string> last = Lines("2024_05_01.log");
    all.insert(all.end(), last.begin(), last.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(THREADS * EACH));
    const std::vector<std::string> unique = messages(all);
    EXPECT_EQ(std::set<std::string>(unique.begin(), unique.end()).size(),
              static_cast<size_t>(THREADS * EACH));
}

// ---- a full or read-only disk, and the folder's cap ---------------------------

// The clock that spaces the notices, driven by the scenario.
std::atomic<long long> fake_steady_ms{1000};
long long fake_steady() { return fake_steady_ms; }
constexpr long long MINUTE_MS = 60 * 1000;

// A tmpfs of `size` mounted on a folder of the parent's, for as long as the
// object lives; every mount stacked there goes with it.
class SmallDisk {
  public:
    SmallDisk(const std::string& where, const std::string& size) : where_(where) {
        mkdir(where.c_str(), 0755);
        const std::string options = "size=" + size + ",mode=0755";
        mounted_ = mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        while (umount2(where_.c_str(), MNT_DETACH) == 0) {
        }
    }
    bool mounted() const { return mounted_; }

  private:
    std::string where_;
    bool mounted_ = false;
};

// In the parent only: a 64 KiB disk as ./log, `ballast` bytes of it taken by
// a file that is not the log's. Empty (and the test failed) if it cannot be
// mounted.
std::unique_ptr<SmallDisk> small_log_disk(const std::string& folder, size_t ballast) {
    auto disk = std::make_unique<SmallDisk>(folder, "64k");
    if (!disk->mounted()) {
        ADD_FAILURE() << "mount a tmpfs on " << folder;
        return nullptr;
    }
    support::write_file(folder + "/ballast", std::string(ballast, 'b'));
    return disk;
}

// A line of exactly 100 bytes: prefix, "n=NNNNN ", padding, line end.
void log_hundred(int n) { LOG_INFO("n=%05d %s", n, std::string(55, 'p').c_str()); }

// The numbers of the whole lines of `lines`, and the lines that are not
// whole (what a failed write left of a line).
struct Split {
    std::vector<int> whole;
    std::vector<std::string> cut;
};
Split split_hundreds(const std::vector<std::string>& lines) {
    Split out;
    const std::string pad(55, 'p');
    for (const std::string& line : lines) {
        int n = -1;
        if (line.size() == 99 && std::sscanf(line.c_str() + PREFIX, "n=%05d", &n) == 1 &&
            line.compare(PREFIX + 8, std::string::npos, pad) == 0) {
            out.whole.push_back(n);
        } else {
            out.cut.push_back(line);
        }
    }
    return out;
}

// The number after "lines lost since the last notice: " in `notice`.
long long lost_in(const std::string& notice) {
    const std::string key = "lines lost since the last notice: ";
    const size_t at = notice.find(key);
    return at == std::string::npos ? -1 : std::atoll(notice.c_str() + at + key.size());
}

// The access log on a full disk: its lines are lost and counted as the dated
// log's are, a line cut by the failed write is ended before the next ones,
// and the file takes lines again once there is room.
TEST_F(LogTest, AccessLogOnAFullDiskLosesLinesWithANoticeAndResumes) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    std::unique_ptr<SmallDisk> disk;
    if (InParent()) {
        disk = small_log_disk(Path("acc"), 16384);
        ASSERT_TRUE(disk);
    }
    // 100 bytes a line: "access NNNNN " and padding.
    const auto hundred = [](int n) {
        char head[16];
        std::snprintf(head, sizeof head, "access %05d ", n);
        return std::string(head) + std::string(86, 'p') + "\n";
    };
    RunInChild([hundred] {
        capture_stderr();
        use_fake_clock(local_us(2024, 5, 1, 12, 0, 0, 0));
        LogSeam::SetSteadyClock(fake_steady);
        Log::Instance()->init(1, "./log", ".log", 0);
        require(Log::Instance()->OpenAccess("./acc/access.log"), "open the access log");
        for (int n = 1; n <= 1000; ++n) Log::Instance()->WriteAccess(hundred(n));
        require(unlink("acc/ballast") == 0, "free the space");
        fake_steady_ms += MINUTE_MS + 1;
        for (int n = 1001; n <= 1005; ++n) Log::Instance()->WriteAccess(hundred(n));
    });
    const std::vector<std::string> lines = Lines("../acc/access.log");
    std::vector<int> whole;
    size_t cut = 0;
    for (const std::string& line : lines) {
        int n = -1;
        if (line.size() == 99 && std::sscanf(line.c_str(), "access %05d ", &n) == 1) {
            whole.push_back(n);
        } else {
            ++cut;
        }
    }
    // 48 KiB were free: some 490 lines, then the part of one line.
    ASSERT_GE(whole.size(), 400u);
    const int kept = static_cast<int>(whole.size()) - 5;
    std::vector<int> want;
    for (int n = 1; n <= kept; ++n) want.push_back(n);
    for (int n = 1001; n <= 1005; ++n) want.push_back(n);
    EXPECT_EQ(whole, want);
    EXPECT_EQ(cut, 1u);
    const std::vector<std::string> err = split_lines(read_file(Path(CHILD_STDERR)));
    ASSERT_EQ(err.size(), 2u) << read_file(Path(CHILD_STDERR));
    EXPECT_EQ(err[0],
              "log_test: log: cannot write ./acc/access.log: No space left on device; lines "
              "lost since the last notice: 1");
    EXPECT_EQ(err[1],
              "log_test: log: writing ./acc/access.log again; lines lost since the last "
              "notice: " +
                  std::to_string(1000 - kept - 1));
}

// Direct mode on a 64 KiB disk, a quarter of it taken by a file of someone
// else's: the first failed line gives a notice at once, the next minute's
// failures one more, and once space is back the lines go on and the last
// losses are told when the minute allows.
TEST_F(LogTest, FullDiskLosesLinesWithOneNoticeAMinuteAndResumes) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    std::unique_ptr<SmallDisk> disk;
    if (InParent()) {
        disk = small_log_disk(Path("log"), 16384);
        ASSERT_TRUE(disk);
    }
    RunInChild([] {
        capture_stderr();
        use_fake_clock(local_us(2024, 5, 1, 12, 0, 0, 0));
        LogSeam::SetSteadyClock(fake_steady);
        Log::Instance()->init(1, "./log", ".log", 0);
        for (int n = 1; n <= 1000; ++n) log_hundred(n);
        fake_steady_ms += MINUTE_MS + 1;
        log_hundred(1001);
        log_hundred(1002);
        require(unlink("log/ballast") == 0, "free the space");
        log_hundred(1003);
        fake_steady_ms += MINUTE_MS + 1;
        for (int n = 1004; n <= 1010; ++n) log_hundred(n);
    });
    const Split file = split_hundreds(Lines("2024_05_01.log"));
    // 48 KiB were free: some 490 lines, then the part of one line.
    ASSERT_GE(file.whole.size(), 400u);
    const int kept = static_cast<int>(file.whole.size()) - 8;
    std::vector<int> want;
    for (int n = 1; n <= kept; ++n) want.push_back(n);
    for (int n = 1003; n <= 1010; ++n) want.push_back(n);
    EXPECT_EQ(file.whole, want);
    ASSERT_EQ(file.cut.size(), 1u);
    EXPECT_EQ(file.cut[0], Lines("2024_05_01.log")[kept].substr(0, file.cut[0].size()));

    const std::vector<std::string> err = split_lines(read_file(Path(CHILD_STDERR)));
    ASSERT_EQ(err.size(), 3u) << read_file(Path(CHILD_STDERR));
    EXPECT_EQ(err[0],
              "log_test: log: cannot write ./log/2024_05_01.log: No space left on device; lines "
              "lost since the last notice: 1");
    EXPECT_EQ(err[1],
              "log_test: log: cannot write ./log/2024_05_01.log: No space left on "
              "device; lines lost since the last notice: " +
                  std::to_string(1001 - kept - 1));
    EXPECT_EQ(err[2],
              "log_test: log: writing ./log/2024_05_01.log again; lines lost since the last "
              "notice: 1");
}

// Queued writers on a full disk, space freed once in between: every line
// is either whole in the file or counted in a notice, the last count coming
// at exit; and lines written after the space came back are there.
TEST_F(LogTest, FullDiskUnderQueuedWritersCountsEveryLostLine) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    constexpr int THREADS = 3;
    constexpr int EACH = 2000;
    std::unique_ptr<SmallDisk> disk;
    if (InParent()) {
        disk = small_log_disk(Path("log"), 32768);
        ASSERT_TRUE(disk);
    }
    RunInChild([] {
        capture_stderr();
        use_fake_clock(local_us(2024, 5, 1, 12, 0, 0, 0));
        LogSeam::SetSteadyClock(fake_steady);
        Log::Instance()->init(1, "./log", ".log", 1024);
        const auto round = [](int base) {
            run_threads(THREADS, [base](int t) {
                for (int i = 0; i < EACH; ++i) log_hundred(base + t * EACH + i);
            });
            require(support::wait_until([] { return LogSeam::QueueEmpty(); }), "queue drained");
            Log::Instance()->flush();
        };
        round(0);
        require(unlink("log/ballast") == 0, "free the space");
        round(10000);
    });
    const Split file = split_hundreds(Lines("2024_05_01.log"));
    const std::set<int> whole(file.whole.begin(), file.whole.end());
    EXPECT_EQ(whole.size(), file.whole.size()) << "a line written twice";
    EXPECT_GE(*whole.rbegin(), 10000) << "nothing was written after the space came back";
    const std::vector<std::string> err = split_lines(read_file(Path(CHILD_STDERR)));
    ASSERT_EQ(err.size(), 2u) << read_file(Path(CHILD_STDERR));
    EXPECT_EQ(err[0].rfind("log_test: log: cannot write ./log/2024_05_01.log: No space left on "
                           "device; lines lost since the last notice: ",
                           0),
              0u)
        << err[0];
    EXPECT_EQ(err[1].rfind("log_test: log: closing ./log/2024_05_01.log; lines lost since the "
                           "last notice: ",
                           0),
              0u)
        << err[1];
    EXPECT_EQ(static_cast<long long>(whole.size()) + lost_in(err[0]) + lost_in(err[1]),
              2 * THREADS * EACH);
}

// The folder turns read-only at a day change. The notice says what failed
// and claims nothing about where the lines go (the old file is on the same
// disk); once the folder takes writes again, Reopen opens the due file.
TEST_F(LogTest, ReadOnlyFolderAtARotationGivesANoticeWithoutAClaim) {
    if (geteuid() != 0) GTEST_SKIP() << "a read-only mount needs root";
    struct Unmount {
        std::string where;
        ~Unmount() {
            while (umount2(where.c_str(), MNT_DETACH) == 0) {
            }
        }
    } unmount{Path("log")};
    RunInChild([] {
        capture_stderr();
        use_fake_clock(local_us(2024, 5, 1, 23, 59, 59, 0));
        Log::Instance()->init(1, "./log", ".log", 0);
        LOG_INFO("a");
        require(mount("log", "log", nullptr, MS_BIND, nullptr) == 0 &&
                    mount(nullptr, "log", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0,
                "make the folder read-only");
        fake_now_us = local_us(2024, 5, 2, 0, 0, 0, 0);
        LOG_INFO("b");
        require(umount2("log", 0) == 0, "writable again");
        require(Log::Instance()->Reopen(), "reopen");
        LOG_INFO("c");
    });
    EXPECT_EQ(read_file(Path(CHILD_STDERR)),
              "log_test: log: cannot open ./log/2024_05_02.log: Read-only file system; lines lost "
              "since the last notice: 0\n");
    EXPECT_EQ(messages(Lines("2024_05_01.log")), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(messages(Lines("2024_05_02.log")), (std::vector<std::string>{"c"}));
}

// A cap of 6 MiB under rounds of queued writers across rotations and day
// changes: the log's own files stay within it, the oldest go first, files
// that are not the log's are left alone, and no line of the kept files is
// lost.
TEST_F(LogTest, FolderCapHoldsUnderChurnRemovingTheOldestOwnFilesFirst) {
    constexpr unsigned long long CAP = 6ULL << 20;
    constexpr int ROUNDS = 6;
    constexpr int THREADS = 3;
    constexpr int EACH = 12000;
    struct Foreign {
        const char* name;
        size_t bytes;
    };
    static const Foreign foreign[] = {{"notes.txt", 1 << 20},
                                      {"2024_04_30.log.1", 500000},
                                      {"2024_04_30.log.gz", 1000},
                                      {"2024_04_30-0.log", 1000},
                                      {"x2024_04_30.log", 1000}};
    if (InParent()) {
        ASSERT_EQ(mkdir(Path("log").c_str(), 0755), 0);
        for (const Foreign& f : foreign)
            support::write_file(File(f.name), std::string(f.bytes, 'f'));
        support::write_file(File("2024_04_28.log"), std::string(200000, 'o'));
        support::write_file(File("2024_04_29-1.log"), std::string(200000, 'o'));
    }
    RunInChild([] {
        capture_stderr();
        use_fake_clock(local_us(2024, 4, 30, 12, 0, 0, 0));
        LogSeam::SetFolderCap(CAP);
        Log::Instance()->init(1, "./log", ".log", 1024);
        for (int r = 0; r < ROUNDS; ++r) {
            if (r % 2 == 0) fake_now_us += 24LL * 3600 * 1000000;
            run_threads(THREADS, [r](int t) {
                for (int i = 0; i < EACH; ++i) LOG_INFO("r=%d t=%d i=%05d", r, t, i);
            });
            require(support::wait_until([] { return LogSeam::QueueEmpty(); }), "queue drained");
            Log::Instance()->flush();
            unsigned long long own = 0;
            DIR* dir = opendir("log");
            require(dir != nullptr, "open the folder");
            while (dirent* e = readdir(dir)) {
                const std::string name = e->d_name;
                struct stat st {};
                if (name.size() >= 14 && name.compare(name.size() - 4, 4, ".log") == 0 &&
                    name[0] == '2' && stat(("log/" + name).c_str(), &st) == 0) {
                    bool is_foreign = false;
                    for (const Foreign& f : foreign) is_foreign |= name == f.name;
                    if (!is_foreign) own += static_cast<unsigned long long>(st.st_size);
                }
            }
            closedir(dir);
            require(own <= CAP, "round " + std::to_string(r) + ": " + std::to_string(own) +
                                    " bytes in own files");
        }
    });
    for (const Foreign& f : foreign) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(read_file(File(f.name)).size(), f.bytes);
    }
    EXPECT_FALSE(file_exists(File("2024_04_28.log")));
    EXPECT_FALSE(file_exists(File("2024_04_29-1.log")));
    EXPECT_EQ(read_file(Path(CHILD_STDERR)), "");

    // Every kept line once; the rounds kept are a tail, the newest whole.
    std::vector<std::set<std::string>> kept(ROUNDS);
    size_t kept_bytes = 0;
    for (const auto& e : std::filesystem::directory_iterator(Path("log"))) {
        const std::string name = e.path().filename().string();
        bool is_foreign = false;
        for (const Foreign& f : foreign) is_foreign |= name == f.name;
        if (is_foreign) continue;
        kept_bytes += static_cast<size_t>(e.file_size());
        for (const std::string& m : messages(split_lines(read_file(e.path().string())))) {
            int r = -1;
            ASSERT_EQ(std::sscanf(m.c_str(), "r=%d", &r), 1) << name << ": " << m;
            ASSERT_TRUE(r >= 0 && r < ROUNDS) << m;
            EXPECT_TRUE(kept[r].insert(m).second) << "twice: " << m;
        }
    }
    EXPECT_LE(kept_bytes, CAP);
    // No more was removed than the cap asked: less than one full file off.
    EXPECT_GT(kept_bytes, CAP - 50000ULL * 60);
    bool tail = false;
    for (int r = 0; r < ROUNDS; ++r) {
        SCOPED_TRACE("round " + std::to_string(r));
        if (tail) {
            EXPECT_EQ(kept[r].size(), static_cast<size_t>(THREADS * EACH));
        }
        if (!kept[r].empty()) tail = true;
    }
    EXPECT_EQ(kept[ROUNDS - 1].size(), static_cast<size_t>(THREADS * EACH));
}

// When the file in use alone fills the cap, its lines are dropped and
// counted, and the count is told at once and at exit.
TEST_F(LogTest, FileInUseAtTheCapDropsAndCountsItsLines) {
    RunInChild([] {
        capture_stderr();
        use_fake_clock(local_us(2024, 5, 1, 12, 0, 0, 0));
        LogSeam::SetSteadyClock(fake_steady);
        LogSeam::SetFolderCap(4000);
        Log::Instance()->init(1, "./log", ".log", 0);
        for (int n = 1; n <= 100; ++n) log_hundred(n);
    });
    const Split file = split_hundreds(Lines("2024_05_01.log"));
    ASSERT_EQ(file.whole.size(), 40u);
    EXPECT_TRUE(file.cut.empty());
    EXPECT_EQ(read_file(Path(CHILD_STDERR)),
              "log_test: log: ./log holds 4000 bytes, its cap, in ./log/2024_05_01.log alone; "
              "lines lost since the last notice: 1\n"
              "log_test: log: closing ./log/2024_05_01.log; lines lost since the last notice: "
              "59\n");
}

}  // namespace
