// The trace printers: client bytes escaped, and the queue that keeps a
// stalled standard output from holding up the threads that trace.
//
// The queue is process-wide, so each queue scenario runs in an EXPECT_EXIT
// child whose standard output is a pipe of its own.
#include "trace/trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace {

using support::split_lines;

// ---- escaping ----------------------------------------------------------------

struct EscapeCase {
    const char* name;
    std::string bytes;     // what the client sent, NULs included
    const char* as_text;   // printed from a C string (up to the first NUL)
    const char* as_bytes;  // printed with the length
};

const EscapeCase ESCAPE_CASES[] = {
    {"printable request line", "GET /index.html?a=1&b=%41 HTTP/1.1",
     "GET /index.html?a=1&b=%41 HTTP/1.1", "GET /index.html?a=1&b=%41 HTTP/1.1"},
    {"backslash and quotes stay", "X-Path: C:\\dir \"q\" 'x'", "X-Path: C:\\dir \"q\" 'x'",
     "X-Path: C:\\dir \"q\" 'x'"},
    {"terminal title and a forged line",
     "X-A: \x1b]0;owned\x07\x1b[2K\x1b[1G"
     "close fd 7",
     "X-A: \\x1b]0;owned\\x07\\x1b[2K\\x1b[1Gclose fd 7",
     "X-A: \\x1b]0;owned\\x07\\x1b[2K\\x1b[1Gclose fd 7"},
    {"bell", "a\x07z", "a\\x07z", "a\\x07z"},
    {"carriage return", "a\rb", "a\\x0db", "a\\x0db"},
    {"line feed inside", "a\nb", "a\\x0ab", "a\\x0ab"},
    {"tab", "Host:\tx", "Host:\\x09x", "Host:\\x09x"},
    {"delete", "a\x7f", "a\\x7f", "a\\x7f"},
    {"NUL", std::string("ab\0cd", 5), "ab", "ab\\x00cd"},
    {"NUL at the start", std::string("\0x", 2), "", "\\x00x"},
    {"UTF-8 kept", "X: caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80",
     "X: caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80",
     "X: caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80"},
    {"C1 control as UTF-8",
     "a\xc2\x9b"
     "2Jb",
     "a\\xc2\\x9b2Jb", "a\\xc2\\x9b2Jb"},
    {"lone high bytes", "\x80\x9b\xff", "\\x80\\x9b\\xff", "\\x80\\x9b\\xff"},
    {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
    {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
    {"cut sequence at the end", "x\xe4\xb8", "x\\xe4\\xb8", "x\\xe4\\xb8"},
    {"lead byte before ASCII", "\xe4z", "\\xe4z", "\\xe4z"},
};

// What standard output received while `print` ran.
template <class Print>
std::string printed(Print print) {
    testing::internal::CaptureStdout();
    print();
    return testing::internal::GetCapturedStdout();
}

TEST(TraceEscapeTest, ClientBytesThroughBothPrinters) {
    if (!TRACE_ENABLED) GTEST_SKIP() << "built without the trace";
    for (const EscapeCase& c : ESCAPE_CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(printed([&] { TRACE_FMT(FMT_HTTP_LINE, c.bytes.c_str()); }),
                  std::string("got 1 http line: ") + c.as_text + "\n");
        EXPECT_EQ(printed([&] { TRACE_FMT(FMT_UNKNOWN_HEADER, c.bytes.c_str()); }),
                  std::string("oop! unknow header ") + c.as_text + "\n");
        EXPECT_EQ(printed([&] { TRACE_BYTES(FMT_HTTP_LINE, c.bytes.data(), c.bytes.size()); }),
                  std::string("got 1 http line: ") + c.as_bytes + "\n");
    }
}

TEST(TraceEscapeTest, OurOwnLinesPrintAsBefore) {
    if (!TRACE_ENABLED) GTEST_SKIP() << "built without the trace";
    EXPECT_EQ(printed([] { TRACE_FMT(FMT_CLOSE_FD, 7); }), "close fd 7\n");
    EXPECT_EQ(printed([] { TRACE_LINE(TXT_TIMER_TICK); }), "timer tick\n");
    EXPECT_EQ(printed([] { TRACE_VALUE(TXT_WORKER_CREATED, 42); }), "创建工作线程 ：42\n");
    // A line longer than the printer's own room is still sent whole.
    const std::string line(10000, 'g');
    EXPECT_TRUE(printed([&] { TRACE_FMT(FMT_HTTP_LINE, line.c_str()); }) ==
                "got 1 http line: " + line + "\n");
    const std::string bell(5000, '\x07');
    std::string escaped;
    for (size_t i = 0; i < bell.size(); ++i) escaped += "\\x07";
    EXPECT_TRUE(printed([&] { TRACE_BYTES(FMT_UNKNOWN_HEADER, bell.data(), bell.size()); }) ==
                "oop! unknow header " + escaped + "\n");
}

// ---- the queue ---------------------------------------------------------------

// A failed check inside the child ends it with a message the parent shows.
void require(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "child check failed: %s\n", what.c_str());
        _exit(3);
    }
}

// Where trace_writer's standard output goes.
enum class Sink {
    PIPE,              // a pipe that the test reads
    TERMINAL,          // a pseudo-terminal (raw) whose other side the test reads
    TERMINAL_ON_HOLD,  // the same with its output stopped, as by Ctrl-S, until all is traced
    NOTHING,           // /dev/null
};

const char* name_of(Sink sink) {
    switch (sink) {
        case Sink::PIPE:
            return "pipe";
        case Sink::TERMINAL:
            return "terminal";
        case Sink::TERMINAL_ON_HOLD:
            return "terminal on hold";
        case Sink::NOTHING:
            return "/dev/null";
    }
    return "?";
}

struct WriterRun {
    std::string output;  // what reached the sink
    std::string told;    // what the program wrote on descriptor 3 once it had traced
};

// Runs trace_writer with `args` up to its exit, which must be a normal one.
// The reading starts once it has traced every line (and a terminal on hold
// is let go) unless `read_meanwhile` is set.
WriterRun run_writer(const std::vector<std::string>& args, Sink sink, bool read_meanwhile) {
    int read_end = -1;
    int write_end = -1;
    if (sink == Sink::PIPE) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        read_end = out[0];
        write_end = out[1];
    } else if (sink == Sink::NOTHING) {
        write_end = open("/dev/null", O_WRONLY);
    } else {
        read_end = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(read_end, 0);
        EXPECT_EQ(grantpt(read_end), 0);
        EXPECT_EQ(unlockpt(read_end), 0);
        write_end = open(ptsname(read_end), O_RDWR | O_NOCTTY);
        termios raw{};
        EXPECT_EQ(tcgetattr(write_end, &raw), 0);
        cfmakeraw(&raw);
        EXPECT_EQ(tcsetattr(write_end, TCSANOW, &raw), 0);
        if (sink == Sink::TERMINAL_ON_HOLD) {
            EXPECT_EQ(tcflow(write_end, TCOOFF), 0);
        }
    }
    EXPECT_GE(write_end, 0);
    int done[2];
    EXPECT_EQ(pipe(done), 0);
    std::vector<char*> argv{const_cast<char*>(TRACE_WRITER_BIN)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(write_end, STDOUT_FILENO);
        dup2(done[1], 3);
        close_range(4, ~0U, 0);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(done[1]);
    if (sink != Sink::TERMINAL_ON_HOLD) close(write_end);
    WriterRun run;
    char buf[65536];
    ssize_t n;
    const auto read_told = [&] {
        // One write of a few bytes, made before the program ends.
        n = read(done[0], buf, sizeof buf);
        EXPECT_GT(n, 0) << "the writer traced";
        if (n > 0) run.told.assign(buf, static_cast<size_t>(n));
    };
    if (!read_meanwhile) read_told();
    if (sink == Sink::TERMINAL_ON_HOLD) {
        EXPECT_EQ(tcflow(write_end, TCOON), 0);
        close(write_end);
    }
    // A terminal's side ends with EIO once the program has closed its own.
    while (read_end >= 0 && (n = read(read_end, buf, sizeof buf)) > 0) {
        run.output.append(buf, static_cast<size_t>(n));
    }
    if (read_meanwhile) read_told();
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (read_end >= 0) close(read_end);
    close(done[0]);
    return run;
}

class TraceQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (!TRACE_ENABLED) GTEST_SKIP() << "built without the trace";
    }
};

// Nobody reads while many lines are traced: none of the calls waits; the
// output and the queue keep the first lines, the rest are dropped, and one
// line at the end says how many. A terminal on hold takes nothing at all
// until it is let go.
TEST_F(TraceQueueTest, FullQueueDropsCountsAndSaysHowMany) {
    constexpr int LINES = 40000;  // some 500 KB, past pipe and queue
    for (const Sink sink : {Sink::PIPE, Sink::TERMINAL_ON_HOLD}) {
        SCOPED_TRACE(name_of(sink));
        const std::vector<std::string> lines =
            split_lines(run_writer({"lines", std::to_string(LINES)}, sink, false).output);
        ASSERT_GE(lines.size(), 2u);
        const size_t kept = lines.size() - 1;
        for (size_t i = 0; i < kept; ++i) {
            ASSERT_EQ(lines[i], "line " + std::to_string(i));
        }
        EXPECT_GT(kept, 1000u);
        EXPECT_LT(kept, static_cast<size_t>(LINES));
        EXPECT_EQ(lines[kept], "trace: " + std::to_string(LINES - kept) + " lines dropped");
    }
}

// Four threads' lines through `sink`, read as they come: each thread's in
// order, every line there or counted.
void expect_each_thread_in_order(Sink sink) {
    constexpr int THREADS = 4;
    constexpr int EACH = 20000;
    const std::string got =
        run_writer({"threads", std::to_string(THREADS), std::to_string(EACH)}, sink, true).output;
    std::vector<int> next(THREADS, 0);
    long long received = 0;
    long long dropped = 0;
    for (const std::string& line : split_lines(got)) {
        int t = -1;
        int i = -1;
        unsigned long long d = 0;
        if (std::sscanf(line.c_str(), "t%d i%d", &t, &i) == 2) {
            ASSERT_TRUE(t >= 0 && t < THREADS) << line;
            ASSERT_GE(i, next[t]) << "out of order: " << line;
            next[t] = i + 1;
            ++received;
        } else {
            ASSERT_EQ(std::sscanf(line.c_str(), "trace: %llu lines dropped", &d), 1) << line;
            dropped += static_cast<long long>(d);
        }
    }
    EXPECT_EQ(received + dropped, THREADS * EACH) << received << " received";
}

// Threads trace while a reader takes the output as fast as it can, so
// lines go out now straight, now through the queue: each thread's lines
// arrive in order, and every line is either there or counted. A pipe is
// written without a wait or not at all; a terminal one thread at a time.
TEST_F(TraceQueueTest, ThreadsKeepTheirOrderAcrossBothWaysOut) {
    for (const Sink sink : {Sink::PIPE, Sink::TERMINAL}) {
        SCOPED_TRACE(name_of(sink));
        expect_each_thread_in_order(sink);
    }
}

// Threads trace at once into an output that takes every byte at once: not
// one line waits, neither for another thread's line nor for the writer.
TEST_F(TraceQueueTest, LinesIntoAnOutputThatTakesThemWaitForNothing) {
    const WriterRun run = run_writer({"waits", "4", "20000"}, Sink::NOTHING, false);
    ASSERT_FALSE(run.told.empty());
    EXPECT_LE(std::stol(run.told), 4) << "waits of the tracing threads";
}

// At exit the queue is written for as long as standard output takes it;
// one that takes nothing ends the wait, with a word on standard error.
TEST_F(TraceQueueTest, ExitGivesUpOnAnOutputThatTakesNothing) {
    EXPECT_EXIT(
        {
            int fds[2];
            // The runner's own buffered output goes first: at exit it would
            // wait on the full pipe.
            std::fflush(stdout);
            require(pipe(fds) == 0 && dup2(fds[1], STDOUT_FILENO) == STDOUT_FILENO, "pipe");
            for (int n = 0; n < 20000; ++n) TRACE_VALUE("line ", n);  // never read
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "trace: standard output took nothing for 1s at exit; [0-9]+ bytes of trace not written");
}

}  // namespace
