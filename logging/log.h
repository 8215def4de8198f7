// The process-wide log: dated, rotated files under one directory, written
// either by the calling thread or, in queued mode, by one writer thread.
//
// Any thread may log. Statements go through the LOG_* macros at the bottom,
// which hold the whole convention (instance, open test, level gate, write,
// flush) so that no call site spells it out by hand.
#ifndef LOGGING_LOG_H
#define LOGGING_LOG_H

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "buffer/buffer.h"
#include "logging/blockqueue.h"

// What the writer thread takes from the queue: a finished line, and whether
// it belongs to the access log instead of the dated series.
struct queued_line {
    std::string text;
    bool access;
};

class Log {
  public:
    static Log* Instance();
    static void FlushLogThread();

    // False, with errno saying why, when no file could be opened even after
    // making the folder; a log that was open before keeps its file then.
    bool init(int level, const char* dir, const char* ext, int queueSize);
    void write(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void flush();
    // Opens the file the log is writing again under its name, made anew (and
    // its folder) when it was moved away or removed, so that an operator's
    // log rotation takes effect; the line count and the rotation rules go on
    // as before. Any thread may call it. False, after one notice on standard
    // error, when the file cannot be opened; the log then keeps the stream it
    // had.
    // The access log also opens again under its name, made anew when it was
    // moved away.
    bool Reopen();

    // The access log: one more file, by a fixed name, beside the dated
    // series, written by the same queue and writer. It is opened for
    // appending, so several processes may share it; it never rotates and
    // is no part of the folder's cap (an operator's logrotate moves it away
    // and sends SIGHUP). False, with errno saying why, when it cannot be
    // opened even after making its folder (one level).
    bool OpenAccess(const char* path);
    // One whole line, its line end included. Taken whatever the level;
    // dropped unless the access log is open.
    void WriteAccess(std::string line);
    bool AccessOpen() { return accessOpen_; }

    int GetLevel();
    void SetLevel(int level);
    bool IsOpen() { return opened_; }

  private:
    Log();
    virtual ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    void AppendLogLevelTitle_(int level);
    void AsyncWrite_();
    // The flush for callers that already hold logMutex_ and fileMutex_
    // (init, rotation, destructor); flush() itself takes them so that it
    // never touches a stream that one of them is closing.
    void FlushLocked_();
    bool RotationDue_(int today) const;
    // The open of init and of a rotation: the file, else the folder (one
    // level) and the file once more. Null, with errno set, when both fail.
    static FILE* OpenInFolder_(const char* dir, const char* name);
    // Both mutexes held: the old stream (if any) is flushed and closed, and
    // `opened`, the file called `name`, takes its place.
    void UseStream_(FILE* opened, const char* name);
    // A rotation that could not open `name` (errno `err`) keeps the lines it
    // can: in the file in use while that still has a name, else on standard
    // error. The first failure of an outage says so there, once.
    void KeepLinesAfterFailedOpen_(const char* name, int err);

    // The way every line reaches its file, fileMutex_ held: PutLine_ holds
    // it back, within the folder's cap, and WritePending_ writes what is
    // held with one call, counting the lines a full or read-only disk
    // loses. Lines are written with write(2), not through the stream's
    // buffer, so that a failure is known to the byte.
    void PutLine_(const char* line);
    void WritePending_();
    // The same for the access log's lines, which take no part in the cap.
    void PutAccessLine_(std::string&& line);
    void WriteAccessPending_();
    // The open of the access log, at the start and at a reopen.
    static int OpenAccessFile_(const char* path);
    // Removes the oldest files of the log's own until `more` bytes fit under
    // the cap; false when even the file in use alone leaves no room.
    bool MakeRoom_(size_t more);
    // The log's own files in the folder, the one in use apart, oldest first,
    // and the bytes of them all; made anew whenever a file is opened.
    void ScanFolder_();
    // One notice at most a minute: what failed, and the lines lost since the
    // last notice. Trouble that has passed is told once the minute allows.
    void ReportTrouble_(const char* what);
    void ReportRecovery_(const char* name);
    // The notice itself, unless one was printed less than a minute ago;
    // true when it was printed.
    bool Notice_(const char* what);

    // Seams for tests only, reached through the friend: a replacement clock,
    // and a pause the writer thread takes between popping a line and writing
    // it. Neither is set in the server.
    friend struct LogSeam;
    using TimeSource = void (*)(timeval* now);
    static std::atomic<TimeSource> timeSource_;
    static std::atomic<void (*)()> writerPause_;
    // The bytes the log's own files may take in its folder, the build's
    // setting unless a test sets another; and the clock, in milliseconds
    // on a steady scale, that spaces the notices of trouble.
    static std::atomic<unsigned long long> folderCap_;
    using SteadyMs = long long (*)();
    static std::atomic<SteadyMs> steadyClock_;

    const char* logDir_;
    const char* fileExt_;
    int linesWritten_;
    int fileDay_;
    // Read without the mutex by every statement's IsOpen test.
    std::atomic<bool> opened_;
    Buffer lineBuf_;
    // Written under logMutex_, read by every statement's level gate without
    // it: the gate then costs no lock.
    std::atomic<int> logLevel_;
    // Read by flush() without the mutex, for the same reason.
    std::atomic<bool> asyncOn_;
    // A line that write() put into the stream itself (direct mode, or a full
    // queue) and that no flush has handed to the system yet. In queued mode
    // the writer flushes what it writes, so a statement's flush needs the
    // stream only when this is set.
    std::atomic<bool> directPending_{false};
    FILE* fp_;
    // The name fp_ was opened under (for the one line an outage prints), and
    // whether that line has been printed since the last successful open.
    char fileName_[256];
    bool openFailureReported_;
    // The dated name the log means to write now: fileName_ while all is
    // well, the next file's name after a rotation that could not open it.
    // Reopen opens this one.
    char currentName_[256];

    // Guarded by fileMutex_, as the stream is: the lines not yet written and
    // where each of them ends.
    std::string pending_;
    std::vector<size_t> pendingEnds_;
    // A failed write left part of a line: the next write starts a new one.
    bool cutLine_;
    struct OwnFile {
        std::string name;
        unsigned long long bytes;
    };
    std::deque<OwnFile> olderFiles_;
    // The bytes of the log's own files, the one in use included.
    unsigned long long folderBytes_;
    // Lines lost since the last notice, when that notice was printed, and
    // whether trouble began that no notice has closed yet.
    unsigned long long linesLost_;
    long long lastNoticeMs_;
    bool noticed_;
    bool troubled_;
    // The access log, under fileMutex_ as the stream is: its descriptor
    // (-1 until opened), its name, and its lines not yet written.
    int accessFd_;
    char accessName_[256];
    std::string accessPending_;
    std::vector<size_t> accessEnds_;
    bool accessCut_;
    // Read without a lock by the access line's gate.
    std::atomic<bool> accessOpen_{false};
    std::unique_ptr<BlockDeque<queued_line>> lineQueue_;
    std::unique_ptr<std::thread> flushThread_;
    std::mutex logMutex_;
    // The stream itself: its output and flushes, and its replacement. Taken
    // after logMutex_ by the statements that touch the stream (init, a
    // rotation, a line written directly, a flush in direct mode) and alone
    // by the writer thread, which so never holds up a statement that only
    // queues its line.
    std::mutex fileMutex_;
};

#define LOG_AT(level, ...)                                                     \
    do {                                                                       \
        Log* log_instance_ = Log::Instance();                                  \
        if (log_instance_->IsOpen() && log_instance_->GetLevel() <= (level)) { \
            log_instance_->write((level), __VA_ARGS__);                        \
            log_instance_->flush();                                            \
        }                                                                      \
    } while (0)
#define LOG_DEBUG(...) LOG_AT(0, __VA_ARGS__)
#define LOG_INFO(...) LOG_AT(1, __VA_ARGS__)
#define LOG_WARN(...) LOG_AT(2, __VA_ARGS__)
#define LOG_ERROR(...) LOG_AT(3, __VA_ARGS__)

#endif  // LOGGING_LOG_H
