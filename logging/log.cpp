// The log's core: dated file names, rotation, line layout, and the hand-off
// of finished lines to the writer thread in queued mode.
//
// Any thread may write. logMutex_ guards the line buffer, the line count and
// the file day, fileMutex_ the stream; they are taken in that order, both
// before the queue's own mutex, and neither is recursive, so nothing that
// runs under them may call flush().
#include "logging/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <deque>
#include <thread>

#ifndef LOG_FOLDER_CAP
#define LOG_FOLDER_CAP (1ULL << 30)
#endif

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

// Lines held back for one write: a writer batch or a run of direct lines
// leaves in writes of about this size.
constexpr size_t PENDING_LIMIT = 64 * 1024;
constexpr size_t PENDING_LINES = 2048;
constexpr long long NOTICE_SPACING_MS = 60 * 1000;
constexpr size_t NOTICE_SIZE = 512;

void system_time(timeval* now) { gettimeofday(now, nullptr); }

long long steady_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The names the log writes, "YYYY_MM_DD<ext>" and "YYYY_MM_DD-N<ext>": the
// date and the part (0 for the day file) when `name` is one of them.
bool own_file_name(const char* name, const char* ext, std::string* date, long* part) {
    static const char SHAPE[] = "dddd_dd_dd";
    for (size_t i = 0; i + 1 < sizeof SHAPE; ++i) {
        const bool digit = name[i] >= '0' && name[i] <= '9';
        if (SHAPE[i] == 'd' ? !digit : name[i] != SHAPE[i]) return false;
    }
    const char* rest = name + sizeof SHAPE - 1;
    *part = 0;
    if (*rest == '-') {
        ++rest;
        if (*rest < '1' || *rest > '9') return false;
        while (*rest >= '0' && *rest <= '9') *part = *part * 10 + (*rest++ - '0');
    }
    if (strcmp(rest, ext) != 0) return false;
    date->assign(name, sizeof SHAPE - 1);
    return true;
}

// Writes a line end first when a failed write left part of a line behind
// (`*cut`), then `pending`, going on after a short write. 0 when all of it
// went, else the errno that stopped it; `*done` counts the bytes of
// `pending` that reached the file, `*extra` the line end's.
int write_lines(int fd, const std::string& pending, bool* cut, size_t* done, size_t* extra) {
    *done = 0;
    *extra = 0;
    if (*cut) {
        // The part of a line that a failed write left behind gets its line
        // end, so the lines after it start where a reader expects.
        ssize_t n;
        do {
            n = ::write(fd, "\n", 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1) return n < 0 ? errno : ENOSPC;
        *cut = false;
        *extra = 1;
    }
    while (*done < pending.size()) {
        const ssize_t n = ::write(fd, pending.data() + *done, pending.size() - *done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ENOSPC;
        *done += static_cast<size_t>(n);
    }
    return 0;
}

// The lines, ending at `ends`, that a write stopped after `done` bytes
// lost; `*cut` tells whether it left part of one in the file.
size_t lines_lost(const std::vector<size_t>& ends, size_t done, bool* cut) {
    // Whole lines before `done` are in the file; the rest are lost.
    const size_t whole =
        static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), done) - ends.begin());
    const size_t wholeEnd = whole == 0 ? 0 : ends[whole - 1];
    if (done > wholeEnd) *cut = true;
    return ends.size() - whole;
}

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
std::atomic<unsigned long long> Log::folderCap_{LOG_FOLDER_CAP};
std::atomic<Log::SteadyMs> Log::steadyClock_{steady_ms};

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
      currentName_{},
      cutLine_(false),
      folderBytes_(0),
      linesLost_(0),
      lastNoticeMs_(0),
      noticed_(false),
      troubled_(false),
      accessFd_(-1),
      accessName_{},
      accessCut_(false) {
    pending_.reserve(PENDING_LIMIT + LINE_BUFFER_SIZE);
    pendingEnds_.reserve(PENDING_LINES);
}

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
            lineQueue_ = std::make_unique<BlockDeque<queued_line>>(LOG_QUEUE_CAPACITY);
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
    // A line cut in the old file does not reach into the new one.
    cutLine_ = false;
    ScanFolder_();
}

void Log::ScanFolder_() {
    olderFiles_.clear();
    folderBytes_ = 0;
    if (fp_ == stderr) return;
    struct stat st {};
    if (fstat(fileno(fp_), &st) == 0) folderBytes_ = static_cast<unsigned long long>(st.st_size);
    const char* slash = strrchr(fileName_, '/');
    const char* inUse = slash != nullptr ? slash + 1 : fileName_;
    DIR* dir = opendir(logDir_);
    if (dir == nullptr) return;
    struct Found {
        std::string date;
        long part;
        OwnFile file;
    };
    std::vector<Found> found;
    while (dirent* entry = readdir(dir)) {
        Found f;
        if (!own_file_name(entry->d_name, fileExt_, &f.date, &f.part)) continue;
        if (strcmp(entry->d_name, inUse) == 0) continue;
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
        f.file = {entry->d_name, static_cast<unsigned long long>(st.st_size)};
        folderBytes_ += f.file.bytes;
        found.push_back(std::move(f));
    }
    closedir(dir);
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return a.date != b.date ? a.date < b.date : a.part < b.part;
    });
    for (Found& f : found) olderFiles_.push_back(std::move(f.file));
}

bool Log::MakeRoom_(size_t more) {
    if (fp_ == stderr) return true;
    const unsigned long long cap = folderCap_.load(std::memory_order_relaxed);
    const unsigned long long need = pending_.size() + more + (cutLine_ ? 1 : 0);
    while (folderBytes_ + need > cap && !olderFiles_.empty()) {
        const OwnFile& oldest = olderFiles_.front();
        const std::string path = std::string(logDir_) + "/" + oldest.name;
        // A file that cannot be removed is given up on all the same: the
        // next scan, at the next file, counts what is really there.
        unlink(path.c_str());
        folderBytes_ -= std::min(folderBytes_, oldest.bytes);
        olderFiles_.pop_front();
    }
    return folderBytes_ + need <= cap;
}

void Log::PutLine_(const char* line) {
    // As fputs would: up to the zero that ends every line.
    const size_t length = strlen(line);
    if (!MakeRoom_(length)) {
        ++linesLost_;
        char what[NOTICE_SIZE];
        snprintf(what, sizeof what, "%s holds %llu bytes, its cap, in %s alone", logDir_,
                 folderCap_.load(), fileName_);
        ReportTrouble_(what);
        return;
    }
    pending_.append(line, length);
    pendingEnds_.push_back(pending_.size());
    if (pending_.size() >= PENDING_LIMIT) WritePending_();
}

void Log::WritePending_() {
    if (pending_.empty() || fp_ == nullptr) return;
    const bool onDisk = fp_ != stderr;
    size_t done = 0;
    size_t extra = 0;
    const int err = write_lines(fileno(fp_), pending_, &cutLine_, &done, &extra);
    if (onDisk) folderBytes_ += done + extra;
    if (err == 0) {
        pending_.clear();
        pendingEnds_.clear();
        if (troubled_) ReportRecovery_(fileName_);
        return;
    }
    linesLost_ += lines_lost(pendingEnds_, done, &cutLine_);
    pending_.clear();
    pendingEnds_.clear();
    char what[NOTICE_SIZE];
    snprintf(what, sizeof what, "cannot write %s: %s", fileName_, strerror(err));
    ReportTrouble_(what);
}

void Log::PutAccessLine_(std::string&& line) {
    if (accessPending_.empty()) {
        accessPending_ = std::move(line);
    } else {
        accessPending_ += line;
    }
    accessEnds_.push_back(accessPending_.size());
}

void Log::WriteAccessPending_() {
    if (accessPending_.empty() || accessFd_ < 0) return;
    // The file is shared by every instance of the server, each appending
    // whole lines. On Linux a write to a file opened with O_APPEND finds
    // the end and writes under the file's lock, so the bytes of one write
    // land together, whatever its size and whoever else appends; POSIX
    // promises that only for pipes, and only up to PIPE_BUF. That is why
    // lines leave only whole, several of them in one write, and a line
    // is never split over two writes but by a short write of a full disk.
    size_t done = 0;
    size_t extra = 0;
    const int err = write_lines(accessFd_, accessPending_, &accessCut_, &done, &extra);
    if (err == 0) {
        accessPending_.clear();
        accessEnds_.clear();
        if (troubled_) ReportRecovery_(accessName_);
        return;
    }
    linesLost_ += lines_lost(accessEnds_, done, &accessCut_);
    accessPending_.clear();
    accessEnds_.clear();
    char what[NOTICE_SIZE];
    snprintf(what, sizeof what, "cannot write %s: %s", accessName_, strerror(err));
    ReportTrouble_(what);
}

void Log::ReportTrouble_(const char* what) {
    troubled_ = true;
    Notice_(what);
}

void Log::ReportRecovery_(const char* name) {
    if (linesLost_ == 0) {
        // The last notice told every loss; nothing is left to say.
        troubled_ = false;
        return;
    }
    char what[NOTICE_SIZE];
    snprintf(what, sizeof what, "writing %s again", name);
    if (Notice_(what)) troubled_ = false;
}

bool Log::Notice_(const char* what) {
    const long long now = steadyClock_.load()();
    if (noticed_ && now - lastNoticeMs_ < NOTICE_SPACING_MS) return false;
    fprintf(stderr, "%s: log: %s; lines lost since the last notice: %llu\n",
            program_invocation_short_name, what, linesLost_);
    noticed_ = true;
    lastNoticeMs_ = now;
    linesLost_ = 0;
    return true;
}

void Log::KeepLinesAfterFailedOpen_(const char* name, int err) {
    // A file whose folder was removed still takes lines, but nobody will
    // ever read them there.
    struct stat st {};
    const bool still_named = fp_ != stderr && fstat(fileno(fp_), &st) == 0 && st.st_nlink > 0;
    const bool diskTrouble = err == ENOSPC || err == EROFS || err == EDQUOT;
    if (diskTrouble && still_named) {
        // The file in use is on the same disk as a rule: whether its lines
        // are kept is for the writes to tell, and they count what is lost.
        char what[NOTICE_SIZE];
        snprintf(what, sizeof what, "cannot open %s: %s", name, strerror(err));
        ReportTrouble_(what);
    } else if (!openFailureReported_) {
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
        lineQueue_->push_back(queued_line{lineBuf_.RetrieveAllToStr(), false});
    } else {
        std::lock_guard<std::mutex> fileLock(fileMutex_);
        PutLine_(lineBuf_.Peek());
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
    bool ok = true;
    // The access log before the dated file, so that a dated file made anew
    // tells that this process writes the new access log too.
    if (accessFd_ >= 0) {
        // What is held for the old file goes there first: it was logged
        // before the operator's rotation.
        WriteAccessPending_();
        const int fd = OpenAccessFile_(accessName_);
        if (fd < 0) {
            const int err = errno;
            fprintf(stderr, "%s: log: cannot reopen %s: %s\n", program_invocation_short_name,
                    accessName_, strerror(err));
            ok = false;
        } else {
            close(accessFd_);
            accessFd_ = fd;
            accessCut_ = false;
        }
    }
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
    return ok;
}

int Log::OpenAccessFile_(const char* path) {
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    int fd = open(path, flags, 0666);
    if (fd < 0 && errno == ENOENT) {
        // Its folder, one level, as the dated series makes its own.
        std::string dir(path);
        const size_t slash = dir.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            dir.resize(slash);
            mkdir(dir.c_str(), 0777);
            fd = open(path, flags, 0666);
        }
    }
    return fd;
}

bool Log::OpenAccess(const char* path) {
    std::lock_guard<std::mutex> lock(logMutex_);
    std::lock_guard<std::mutex> fileLock(fileMutex_);
    const int fd = OpenAccessFile_(path);
    if (fd < 0) return false;
    WriteAccessPending_();
    if (accessFd_ >= 0) close(accessFd_);
    accessFd_ = fd;
    accessCut_ = false;
    snprintf(accessName_, sizeof accessName_, "%s", path);
    accessOpen_ = true;
    return true;
}

void Log::WriteAccess(std::string line) {
    if (!accessOpen_) return;
    // Under logMutex_ like every push, so the queue cannot fill between the
    // test and the push.
    std::lock_guard<std::mutex> lock(logMutex_);
    if (asyncOn_ && lineQueue_ && !lineQueue_->full()) {
        lineQueue_->push_back(queued_line{std::move(line), true});
        return;
    }
    std::lock_guard<std::mutex> fileLock(fileMutex_);
    PutAccessLine_(std::move(line));
    WriteAccessPending_();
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
        WritePending_();
    }
    WriteAccessPending_();
}

int Log::GetLevel() { return logLevel_.load(std::memory_order_relaxed); }

void Log::SetLevel(int level) {
    std::lock_guard<std::mutex> lock(logMutex_);
    logLevel_ = level;
}

void Log::AsyncWrite_() {
    queued_line first;
    std::deque<queued_line> batch;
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
            for (queued_line& line : batch) {
                if (line.access) {
                    PutAccessLine_(std::move(line.text));
                } else {
                    PutLine_(line.text.c_str());
                }
            }
            directPending_.store(false, std::memory_order_relaxed);
            WritePending_();
            WriteAccessPending_();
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
        if (linesLost_ > 0) {
            // The last word on an outage, minute or not: nobody else will
            // count these lines.
            fprintf(stderr, "%s: log: closing %s; lines lost since the last notice: %llu\n",
                    program_invocation_short_name, fileName_, linesLost_);
        }
        if (fp_ != stderr) fclose(fp_);
        fp_ = nullptr;
    }
    if (accessFd_ >= 0) {
        std::lock_guard<std::mutex> fileLock(fileMutex_);
        WriteAccessPending_();
        close(accessFd_);
        accessFd_ = -1;
    }
}
