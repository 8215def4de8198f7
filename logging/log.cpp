// The log's core: dated file names, rotation, line layout, and the hand-off
// of finished lines to the writer thread in queued mode.
//
// Any thread may write. logMutex_ guards the line buffer, the line count and
// the file day, fileMutex_ the stream; they are taken in that order, both
// before the queue's own mutex, and neither is recursive, so nothing that
// runs under them may call flush().
#include "logging/log.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <deque>
#include <thread>

namespace {

constexpr int LINES_PER_FILE = 50000;
constexpr size_t LOG_QUEUE_CAPACITY = 1000;
constexpr int LINE_BUFFER_SIZE = 1024;
// Name limits, terminator included: the name made at init allows a longer
// directory than the names made at a rotation.
constexpr size_t INIT_NAME_SIZE = 256;
constexpr size_t INIT_NAME_LIMIT = 255;
constexpr size_t ROTATE_NAME_LIMIT = 184;
constexpr size_t DATE_TAIL_SIZE = 36;
constexpr size_t TIMESTAMP_LIMIT = 128;
// After each batch the writer rests this long instead of waiting on the
// queue: lines queued meanwhile wake nobody, and the next batch takes them
// all. It bounds how late a queued line reaches the file.
constexpr std::chrono::microseconds WRITER_REST{500};

void system_time(timeval* now) { gettimeofday(now, nullptr); }

// The calendar time of one second and the timestamp's text up to its
// microseconds, made once a second for each thread: the breakdown and the
// formatting are the dearest part of a line, and a thread writes many lines
// within one second.
struct second_stamp {
    bool made = false;
    time_t seconds = 0;
    tm calendar{};
    char text[TIMESTAMP_LIMIT] = {};
    size_t length = 0;
};
thread_local second_stamp stamp_cache;

const second_stamp& stamp_of(time_t seconds) {
    second_stamp& stamp = stamp_cache;
    if (!stamp.made || stamp.seconds != seconds) {
        localtime_r(&seconds, &stamp.calendar);
        const tm& t = stamp.calendar;
        const int n =
            snprintf(stamp.text, sizeof stamp.text, "%d-%02d-%02d %02d:%02d:%02d.",
                     t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        stamp.length = n > 0 ? std::min(static_cast<size_t>(n), sizeof stamp.text - 1) : 0;
        stamp.seconds = seconds;
        stamp.made = true;
    }
    return stamp;
}

}  // namespace

std::atomic<Log::TimeSource> Log::timeSource_{system_time};
std::atomic<void (*)()> Log::writerPause_{nullptr};

Log::Log()
    : logDir_(nullptr),
      fileExt_(nullptr),
      linesWritten_(0),
      fileDay_(0),
      opened_(false),
      lineBuf_(LINE_BUFFER_SIZE),
      logLevel_(0),
      asyncOn_(false),
      fp_(nullptr),
      fileName_{},
      openFailureReported_(false),
      currentName_{} {}

Log* Log::Instance() {
    static Log instance;
    return &instance;
}

void Log::FlushLogThread() { Log::Instance()->AsyncWrite_(); }

bool Log::init(int level, const char* dir, const char* ext, int queueSize) {
    // The whole of init runs under the mutex: a statement on another thread
    // then sees either the old stream or the new one, never one half-closed.
    std::lock_guard<std::mutex> lock(logMutex_);
    std::lock_guard<std::mutex> fileLock(fileMutex_);
    logLevel_ = level;
    if (queueSize >= 1) {
        asyncOn_ = true;
        if (!lineQueue_) {
            lineQueue_ = std::make_unique<BlockDeque<std::string>>(LOG_QUEUE_CAPACITY);
            // Safe to start under the mutexes: the writer first waits in pop,
            // and takes fileMutex_ only once a line has been queued.
            flushThread_ = std::make_unique<std::thread>(FlushLogThread);
        }
    } else {
        asyncOn_ = false;
    }
    linesWritten_ = 0;

    timeval now{};
    timeSource_.load()(&now);
    const time_t seconds = now.tv_sec;
    tm today{};
    localtime_r(&seconds, &today);

    logDir_ = dir;
    fileExt_ = ext;
    char fileName[INIT_NAME_SIZE] = {0};
    snprintf(fileName, INIT_NAME_LIMIT, "%s/%04d_%02d_%02d%s", logDir_, today.tm_year + 1900,
             today.tm_mon + 1, today.tm_mday, fileExt_);
    fileDay_ = today.tm_mday;

    lineBuf_.RetrieveAll();
    // The new file is opened before the old one goes, so that a failed open
    // leaves a log that was open with the file it had.
    FILE* opened = OpenInFolder_(logDir_, fileName);
    if (opened == nullptr) return false;
    UseStream_(opened, fileName);
    snprintf(currentName_, sizeof currentName_, "%s", fileName);
    // Last, so that no statement passes the open test before a stream exists.
    opened_ = true;
    return true;
}

FILE* Log::OpenInFolder_(const char* dir, const char* name) {
    FILE* fp = fopen(name, "a");
    if (fp == nullptr) {
        // One level only, and the result does not matter: an existing
        // directory is fine, and the second open decides.
        mkdir(dir, 0777);
        fp = fopen(name, "a");
    }
    return fp;
}

void Log::UseStream_(FILE* opened, const char* name) {
    if (fp_ != nullptr) {
        FlushLocked_();
        if (fp_ != stderr) fclose(fp_);
    }
    fp_ = opened;
    snprintf(fileName_, sizeof fileName_, "%s", name);
    openFailureReported_ = false;
}

void Log::KeepLinesAfterFailedOpen_(const char* name, int err) {
    // A file whose folder was removed still takes lines, but nobody will
    // ever read them there.
    struct stat st {};
    const bool still_named = fp_ != stderr && fstat(fileno(fp_), &st) == 0 && st.st_nlink > 0;
    if (!openFailureReported_) {
        openFailureReported_ = true;
        if (still_named) {
            fprintf(stderr, "%s: log: cannot open %s: %s; lines go on into %s\n",
                    program_invocation_short_name, name, strerror(err), fileName_);
        } else {
            fprintf(stderr, "%s: log: cannot open %s: %s; lines go to standard error\n",
                    program_invocation_short_name, name, strerror(err));
        }
    }
    if (!still_named && fp_ != stderr) {
        FlushLocked_();
        fclose(fp_);
        fp_ = stderr;
        snprintf(fileName_, sizeof fileName_, "%s", "standard error");
    }
}

bool Log::RotationDue_(int today) const {
    return fileDay_ != today || (linesWritten_ != 0 && linesWritten_ % LINES_PER_FILE == 0);
}

void Log::write(int level, const char* format, ...) {
    timeval now{};
    timeSource_.load()(&now);
    const second_stamp& stamp = stamp_of(now.tv_sec);
    const tm t = stamp.calendar;

    std::lock_guard<std::mutex> lock(logMutex_);
    if (fp_ == nullptr) {
        // Only a caller that skips the open test gets here; there is no file
        // to write to yet.
        return;
    }
    // Tested under the mutex, in the same hold as the count below: of two
    // threads meeting at a boundary only the first rotates, and no boundary
    // can be stepped over by two increments between tests.
    if (RotationDue_(t.tm_mday)) {
        char tail[DATE_TAIL_SIZE] = {0};
        snprintf(tail, DATE_TAIL_SIZE, "%04d_%02d_%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
        char newFile[ROTATE_NAME_LIMIT] = {0};
        if (fileDay_ != t.tm_mday) {
            snprintf(newFile, ROTATE_NAME_LIMIT, "%s/%s%s", logDir_, tail, fileExt_);
            fileDay_ = t.tm_mday;
            linesWritten_ = 0;
        } else {
            snprintf(newFile, ROTATE_NAME_LIMIT, "%s/%s-%d%s", logDir_, tail,
                     linesWritten_ / LINES_PER_FILE, fileExt_);
        }
        // A log that cannot change its file must not end the server: the
        // old stream stays until the new one is open, and a failed open is
        // tried again at the next boundary.
        FILE* opened = OpenInFolder_(logDir_, newFile);
        const int err = errno;
        snprintf(currentName_, sizeof currentName_, "%s", newFile);
        std::lock_guard<std::mutex> fileLock(fileMutex_);
        if (opened == nullptr) {
            KeepLinesAfterFailedOpen_(newFile, err);
        } else {
            UseStream_(opened, newFile);
        }
    }

    ++linesWritten_;
    // "%d-%02d-%02d %02d:%02d:%02d.%06ld ": the second's part is made once,
    // the microseconds every time.
    lineBuf_.Append(stamp.text, stamp.length);
    const long micros = static_cast<long>(now.tv_usec);
    if (micros >= 0 && micros < 1000000) {
        char digits[7] = {'0', '0', '0', '0', '0', '0', ' '};
        for (long rest = micros, i = 5; rest > 0; rest /= 10, --i) {
            digits[i] = static_cast<char>('0' + rest % 10);
        }
        lineBuf_.Append(digits, sizeof digits);
    } else {
        const int n = snprintf(lineBuf_.BeginWrite(), TIMESTAMP_LIMIT, "%06ld ", micros);
        if (n > 0) lineBuf_.HasWritten(std::min(static_cast<size_t>(n), TIMESTAMP_LIMIT - 1));
    }
    AppendLogLevelTitle_(level);

    // Bounded by the free space: a longer message is cut, and the position
    // moves by what was stored, not by what the format wanted.
    const size_t room = lineBuf_.WritableBytes();
    va_list args;
    va_start(args, format);
    const int wanted = vsnprintf(lineBuf_.BeginWrite(), room, format, args);
    va_end(args);
    if (wanted > 0 && room > 0) {
        lineBuf_.HasWritten(std::min(static_cast<size_t>(wanted), room - 1));
    }
    // The zero goes in with the line end, so the readable bytes are always a
    // string that fputs can stop at.
    lineBuf_.Append("\n\0", 2);

    // Every push happens under this mutex, so the queue cannot fill between
    // the test and the push, and the push never waits.
    if (asyncOn_ && lineQueue_ && !lineQueue_->full()) {
        lineQueue_->push_back(lineBuf_.RetrieveAllToStr());
    } else {
        std::lock_guard<std::mutex> fileLock(fileMutex_);
        fputs(lineBuf_.Peek(), fp_);
        directPending_.store(true, std::memory_order_relaxed);
    }
    lineBuf_.RetrieveAll();
}

bool Log::Reopen() {
    // Both mutexes, as at a rotation: no statement builds or writes a line
    // meanwhile, and the writer's queued lines go into whichever stream is
    // in place when it next takes fileMutex_.
    std::lock_guard<std::mutex> lock(logMutex_);
    std::lock_guard<std::mutex> fileLock(fileMutex_);
    if (fp_ == nullptr) {
        fprintf(stderr, "%s: log: cannot reopen the log: it was never opened\n",
                program_invocation_short_name);
        return false;
    }
    FILE* opened = OpenInFolder_(logDir_, currentName_);
    if (opened == nullptr) {
        const int err = errno;
        fprintf(stderr, "%s: log: cannot reopen %s: %s\n", program_invocation_short_name,
                currentName_, strerror(err));
        return false;
    }
    UseStream_(opened, currentName_);
    return true;
}

void Log::AppendLogLevelTitle_(int level) {
    switch (level) {
        case 0:
            lineBuf_.Append("[debug]: ", 9);
            break;
        case 2:
            lineBuf_.Append("[warn] : ", 9);
            break;
        case 3:
            lineBuf_.Append("[error]: ", 9);
            break;
        default:
            lineBuf_.Append("[info] : ", 9);
            break;
    }
}

void Log::flush() {
    // In queued mode the statement's line is the writer's to hand over (it
    // flushes after every batch); the wake-up costs nothing unless the writer
    // waits, and the stream is touched only for a line written directly.
    if (asyncOn_ && lineQueue_) {
        lineQueue_->flush();
        if (!directPending_.load(std::memory_order_relaxed)) return;
    }
    std::lock_guard<std::mutex> lock(logMutex_);
    std::lock_guard<std::mutex> fileLock(fileMutex_);
    FlushLocked_();
}

void Log::FlushLocked_() {
    if (asyncOn_ && lineQueue_) {
        lineQueue_->flush();
    }
    if (fp_ != nullptr) {
        directPending_.store(false, std::memory_order_relaxed);
        fflush(fp_);
    }
}

int Log::GetLevel() { return logLevel_.load(std::memory_order_relaxed); }

void Log::SetLevel(int level) {
    std::lock_guard<std::mutex> lock(logMutex_);
    logLevel_ = level;
}

void Log::AsyncWrite_() {
    std::string first;
    std::deque<std::string> batch;
    // Never holds the queue's mutex and the file's together: each is let go
    // of before the other is taken. logMutex_ it never takes at all, so a
    // statement never waits for the writer's output call.
    while (lineQueue_->pop(first)) {
        if (void (*pause)() = writerPause_.load()) {
            pause();
        }
        // Everything queued by now goes out with this line, in one output
        // and one flush: no queued line waits in the stream for a later
        // statement, which on an idle server may never come.
        batch.push_back(std::move(first));
        lineQueue_->pop_all(batch);
        {
            std::lock_guard<std::mutex> lock(fileMutex_);
            for (const std::string& line : batch) fputs(line.c_str(), fp_);
            directPending_.store(false, std::memory_order_relaxed);
            fflush(fp_);
        }
        batch.clear();
        std::this_thread::sleep_for(WRITER_REST);
    }
}

Log::~Log() {
    if (flushThread_ && flushThread_->joinable()) {
        // Busy on purpose: the writer may be mid-line, and each wake-up only
        // matters once it waits again.
        while (!lineQueue_->empty()) {
            lineQueue_->flush();
        }
        lineQueue_->Close();
        flushThread_->join();
    }
    if (fp_ != nullptr) {
        std::lock_guard<std::mutex> lock(logMutex_);
        std::lock_guard<std::mutex> fileLock(fileMutex_);
        FlushLocked_();
        if (fp_ != stderr) fclose(fp_);
        fp_ = nullptr;
    }
}
