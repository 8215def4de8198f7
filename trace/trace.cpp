// The way out of every trace line: straight to standard output while it
// takes bytes at once, else through a bounded queue that one writer thread
// empties, so a reader that stops (a full pipe, a terminal on hold) never
// holds up the thread that traced. Each thread's lines keep their order.
//
// Any thread may trace. A line that goes straight out takes no lock and
// wakes nobody: it asks the kernel to write it only if that needs no wait
// (a pipe, /dev/null), or writes it to an output that never waits for a
// reader (a file). Only an output that can be asked nothing of the kind (a
// terminal) lets one thread at a time write straight out, after poll saw
// room. One mutex guards the queue; nobody holds it while writing.
#include "trace/trace.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace trace_detail {
namespace {

// Room for a backlog of a few thousand lines; beyond it lines are dropped,
// and counted, rather than held.
constexpr size_t QUEUE_BYTES = 256 * 1024;
// At exit the queue is written out for as long as standard output takes
// bytes; it is given up after this long without progress.
constexpr auto EXIT_STALL_LIMIT = std::chrono::seconds(1);
// After the writer has emptied the queue it rests this long before it
// waits again: a burst of lines then leaves in a few writes, not one each.
constexpr auto WRITER_REST = std::chrono::microseconds(500);
// How long a thread in front of a full queue waits for the writer before
// it looks at the output again.
constexpr auto WRITER_WAIT = std::chrono::milliseconds(10);
// How long a line waits for another thread's line going straight out to a
// terminal before it takes that write for hung.
constexpr auto DIRECT_WAIT = std::chrono::milliseconds(200);

// Moves `parts` past `done` bytes written.
void advance(iovec*& parts, int& count, size_t done) {
    while (count > 0 && done >= parts->iov_len) {
        done -= parts->iov_len;
        ++parts;
        --count;
    }
    if (count > 0) {
        parts->iov_base = static_cast<char*>(parts->iov_base) + done;
        parts->iov_len -= done;
    }
}

// Writes every part, going on after a short write or a signal. False when
// the descriptor refuses bytes for good (a closed reader).
bool write_all(iovec* parts, int count) {
    while (count > 0) {
        const ssize_t n = ::writev(STDOUT_FILENO, parts, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // Someone made the shared descriptor non-blocking.
                pollfd out = {STDOUT_FILENO, POLLOUT, 0};
                ::poll(&out, 1, -1);
                continue;
            }
            return false;
        }
        advance(parts, count, static_cast<size_t>(n));
    }
    return true;
}

enum class AtOnce {
    WRITTEN,  // the whole line, or the output refuses bytes for good
    FULL,     // the output has no room for it now; `parts` holds what is left
    REFUSED,  // this kind of output cannot write without a wait only when it may
};

// One write that the kernel makes only as far as it needs no wait. A line
// of up to PIPE_BUF bytes into a pipe goes whole or not at all.
AtOnce write_at_once(iovec*& parts, int& count, size_t length) {
    for (;;) {
        const ssize_t n = ::pwritev2(STDOUT_FILENO, parts, count, -1, RWF_NOWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return AtOnce::FULL;
            if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) return AtOnce::REFUSED;
            return AtOnce::WRITTEN;
        }
        if (static_cast<size_t>(n) == length) return AtOnce::WRITTEN;
        advance(parts, count, static_cast<size_t>(n));
        return AtOnce::FULL;
    }
}

// An output that never waits for a reader: a file, or /dev/null (1:3 on
// every Linux), which kernels before pipes learned RWF_NOWAIT also refuse.
bool never_waits(const struct stat& st) {
    return S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3));
}

// Whether a write of `length` bytes goes through now without waiting: up
// to PIPE_BUF bytes into a pipe with a free slot or a terminal that is not
// on hold; any line into a file.
bool takes_bytes_now(size_t length) {
    pollfd out = {STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&out, 1, 0) != 1 || !(out.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL))) {
        return false;
    }
    if (length <= PIPE_BUF) return true;
    struct stat st {};
    return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

class TraceQueue;
TraceQueue& queue();

class TraceQueue {
  public:
    TraceQueue() : bytes_(new char[QUEUE_BYTES]) {
        pthread_atfork([] { queue().mutex_.lock(); }, [] { queue().mutex_.unlock(); },
                       [] { queue().ForgetAfterFork_(); });
    }

    // The writer is there from the start: a thread that turned up later, in
    // the middle of a run, would surprise whoever counts threads.
    void StartWriter() {
        std::lock_guard<std::mutex> lock(mutex_);
        StartWriter_();
    }

    void Put(iovec* parts, int count) {
        size_t length = 0;
        for (int i = 0; i < count; ++i) length += parts[i].iov_len;
        // The kind of output that last refused a write without a wait (0:
        // none did), so that a file is not asked again for every line.
        const unsigned refused = refused_kind_.load(std::memory_order_relaxed);
        bool asked = refused == 0 && length <= PIPE_BUF && Open_();
        if (asked && PutAtOnce_(parts, count, length)) return;
        struct stat st {};
        const bool known = ::fstat(STDOUT_FILENO, &st) == 0;
        const unsigned kind = known ? st.st_mode & S_IFMT : 0;
        if (!asked && refused != 0 && kind != refused && length <= PIPE_BUF && Open_()) {
            // Standard output is another one now (a test's capture ended).
            asked = true;
            if (PutAtOnce_(parts, count, length)) {
                refused_kind_.store(0, std::memory_order_relaxed);
                return;
            }
        }
        if (asked) refused_kind_.store(kind, std::memory_order_relaxed);
        if (known && never_waits(st) && Open_()) {
            write_all(parts, count);
            return;
        }
        PutOneAtATime_(parts, count, length);
    }

    // At exit: waits while standard output takes the queued bytes, and
    // counts the lines dropped last, behind them.
    void Drain() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (used_ > 0 || writing_ || dropped_ > 0) {
            char notice[NOTICE_ROOM];
            const size_t notice_length = DropNotice_(notice);
            if (notice_length > 0 && used_ + notice_length <= QUEUE_BYTES) {
                Append_(notice, notice_length);
                dropped_ = 0;
                Queued_();
                continue;
            }
            const unsigned long long before = progress_;
            const bool moved = Wait_(lock, EXIT_STALL_LIMIT, [&] {
                return progress_ != before || (used_ == 0 && !writing_);
            });
            if (!moved) {
                std::fprintf(stderr,
                             "%s: trace: standard output took nothing for %llds at exit; "
                             "%zu bytes of trace not written\n",
                             program_invocation_short_name,
                             static_cast<long long>(EXIT_STALL_LIMIT.count()), used_);
                return;
            }
        }
    }

  private:
    static constexpr size_t NOTICE_ROOM = 64;
    // state_: lines wait in the queue, or the writer is writing some; a
    // new line goes behind them.
    static constexpr unsigned BACKLOG = 1;
    // A thread writes a line straight to an output that may take it only
    // one thread at a time (after poll saw room).
    static constexpr unsigned DIRECT = 2;
    // That write outlasted DIRECT_WAIT; lines queue until it returns.
    static constexpr unsigned STALLED = 4;
    // Added for each such write, so that a waiter tells its own from the
    // next one.
    static constexpr unsigned DIRECT_TURN = 8;

    // An output that can only be polled (a terminal): poll's room is kept
    // for the one thread that writes after it, and the writer thread waits
    // meanwhile. The others wait for that write rather than queue behind
    // it, so that each line is written before its thread goes on, as in
    // front of any output that takes bytes. A write that outlasts
    // DIRECT_WAIT (a terminal with less room than the line) is taken for
    // hung: lines queue until it returns.
    void PutOneAtATime_(iovec* parts, int count, size_t length) {
        for (;;) {
            unsigned s = state_.load(std::memory_order_acquire);
            if (s & BACKLOG) {
                Queue_(parts, count);
                return;
            }
            if (!(s & DIRECT)) {
                const unsigned mine = (s | DIRECT) + DIRECT_TURN;
                if (!state_.compare_exchange_weak(s, mine, std::memory_order_acquire)) continue;
                const bool ready = takes_bytes_now(length);
                if (ready) write_all(parts, count);
                state_.fetch_and(~(DIRECT | STALLED));
                if (waiters_.load() > 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    moved_->notify_all();
                }
                if (!ready) Queue_(parts, count);
                return;
            }
            if (s & STALLED) {
                Queue_(parts, count);
                return;
            }
            const unsigned turn = s / DIRECT_TURN;
            const auto same_write = [turn](unsigned now) {
                return (now & DIRECT) && now / DIRECT_TURN == turn;
            };
            std::unique_lock<std::mutex> lock(mutex_);
            if (!Wait_(lock, DIRECT_WAIT, [&] { return !same_write(state_.load()); })) {
                unsigned now = state_.load();
                while (same_write(now) && !state_.compare_exchange_weak(now, now | STALLED)) {
                }
            }
        }
    }

    // True when the line is dealt with by one write that may not wait:
    // written, or what found no room queued. False when the output cannot
    // be asked so.
    bool PutAtOnce_(iovec* parts, int count, size_t length) {
        switch (write_at_once(parts, count, length)) {
            case AtOnce::WRITTEN:
                return true;
            case AtOnce::FULL: {
                // A file system that takes the flag for files says so when
                // the page cache would make the write wait a moment; a file
                // never waits for a reader, so the line goes on at once.
                struct stat st {};
                if (::fstat(STDOUT_FILENO, &st) == 0 && never_waits(st)) {
                    write_all(parts, count);
                } else {
                    Queue_(parts, count);
                }
                return true;
            }
            case AtOnce::REFUSED:
                break;
        }
        return false;
    }

    // Nothing is queued and no line goes out one thread at a time: a line
    // may go straight out.
    bool Open_() const {
        return (state_.load(std::memory_order_acquire) & (BACKLOG | DIRECT)) == 0;
    }

    // Puts the line behind those queued. A full queue in front of an
    // output that takes bytes (a file, a reader that keeps up) only means
    // the writer is behind: wait for it, as a write of one's own would
    // have. In front of an output that takes nothing, the line is dropped
    // and counted.
    void Queue_(iovec* parts, int count) {
        size_t length = 0;
        for (int i = 0; i < count; ++i) length += parts[i].iov_len;
        std::unique_lock<std::mutex> lock(mutex_);
        char notice[NOTICE_ROOM];
        size_t notice_length = DropNotice_(notice);
        while (used_ + notice_length + length > QUEUE_BYTES) {
            if (length + NOTICE_ROOM > QUEUE_BYTES || !takes_bytes_now(1)) {
                ++dropped_;
                state_.fetch_or(BACKLOG);
                return;
            }
            const unsigned long long before = progress_;
            Wait_(lock, WRITER_WAIT, [&] { return progress_ != before; });
            notice_length = DropNotice_(notice);
        }
        if (notice_length > 0) Append_(notice, notice_length);
        dropped_ = 0;
        for (int i = 0; i < count; ++i) {
            Append_(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
        }
        Queued_();
    }

    // Under mutex_, after bytes went into the queue.
    void Queued_() {
        state_.fetch_or(BACKLOG);
        StartWriter_();
        if (writer_waits_) moved_->notify_all();
    }

    // Waits under `lock` on moved_ until `done` holds or `limit` passes,
    // counted in waiters_ so that a thread that ends a write straight out
    // notifies only when someone waits. False on the limit.
    template <class Done>
    bool Wait_(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit, Done done) {
        waiters_.fetch_add(1);
        const bool ok = moved_->wait_for(lock, limit, done);
        waiters_.fetch_sub(1);
        return ok;
    }

    // In a child of fork, mutex_ held by the prepare handler: the queued
    // bytes are the parent's to write, and the writer stayed behind, as did
    // any thread that wrote straight out.
    void ForgetAfterFork_() {
        head_ = 0;
        used_ = 0;
        writing_ = false;
        writer_waits_ = false;
        dropped_ = 0;
        writer_started_ = false;
        state_.store(0);
        waiters_.store(0);
        // Made anew in its own storage, not destroyed first: its state is
        // the parent's, whose waiters are not in this process.
        new (moved_.get()) std::condition_variable;
        mutex_.unlock();
    }

    // The line that counts the lines dropped since the last one that went
    // in, or nothing (0) when none was dropped.
    size_t DropNotice_(char (&notice)[NOTICE_ROOM]) const {
        if (dropped_ == 0) return 0;
        const int n = std::snprintf(notice, sizeof notice, FMT_TRACE_DROPPED, dropped_);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }

    void StartWriter_() {
        if (writer_started_) return;
        writer_started_ = true;
        // Never joined: at exit it may be stuck in a write nobody takes, and
        // the queue it reads is never destroyed.
        // Born with every signal blocked, so that no signal meant for the
        // program (a SIGTERM that a thread waits for in a signalfd, say)
        // lands on this thread and its default action.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        std::thread([this] { Write_(); }).detach();
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    void Append_(const char* data, size_t length) {
        size_t tail = (head_ + used_) % QUEUE_BYTES;
        while (length > 0) {
            const size_t piece = std::min(length, QUEUE_BYTES - tail);
            std::memcpy(bytes_.get() + tail, data, piece);
            data += piece;
            length -= piece;
            used_ += piece;
            tail = (tail + piece) % QUEUE_BYTES;
        }
    }

    void Write_() {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto may_write = [this] { return used_ > 0 && !(state_.load() & DIRECT); };
        for (;;) {
            if (!may_write()) {
                writer_waits_ = true;
                waiters_.fetch_add(1);
                moved_->wait(lock, may_write);
                waiters_.fetch_sub(1);
                writer_waits_ = false;
            }
            // The bytes taken stay in place, and their room stays taken,
            // until they are written; a line that comes meanwhile queues
            // behind them (BACKLOG stays set until the queue is empty).
            const size_t piece = std::min(used_, QUEUE_BYTES - head_);
            writing_ = true;
            lock.unlock();
            iovec part = {bytes_.get() + head_, piece};
            const int saved_errno = errno;
            write_all(&part, 1);
            errno = saved_errno;
            lock.lock();
            head_ = (head_ + piece) % QUEUE_BYTES;
            used_ -= piece;
            writing_ = false;
            ++progress_;
            // Every line queued so far is written: the next may go out at
            // once. A count of dropped lines still waits for its place.
            if (used_ == 0 && dropped_ == 0) state_.fetch_and(~BACKLOG);
            if (waiters_.load() > 0) moved_->notify_all();
            if (used_ == 0) {
                // Lines queued while it rests wake nobody; the next piece
                // takes them all.
                lock.unlock();
                std::this_thread::sleep_for(WRITER_REST);
                lock.lock();
            }
        }
    }

    std::mutex mutex_;
    // Whoever waits (the writer for bytes, a line for a write straight out
    // or for room, the exit for progress) waits on this one. Made anew in a
    // child of fork: the parent's waiters are not there, and a condition
    // that still counts them can hold up a signal.
    std::unique_ptr<std::condition_variable> moved_{new std::condition_variable};
    std::unique_ptr<char[]> bytes_;
    size_t head_ = 0;
    size_t used_ = 0;
    bool writing_ = false;
    // The writer waits, and a line queued must wake it.
    bool writer_waits_ = false;
    bool writer_started_ = false;
    unsigned long long dropped_ = 0;
    unsigned long long progress_ = 0;
    // BACKLOG, DIRECT, STALLED and the turn; read without the mutex by every
    // line, BACKLOG changed only under it.
    std::atomic<unsigned> state_{0};
    // Threads in Wait_, or the writer in its wait.
    std::atomic<int> waiters_{0};
    std::atomic<unsigned> refused_kind_{0};
};

// Made at start-up and never destroyed: a thread that traces during the
// exit, or the writer, may still reach it.
TraceQueue& queue() {
    static TraceQueue* instance = new TraceQueue;
    return *instance;
}

// The writer starts with the program, and the queue is written out when
// the program ends normally.
struct WriterForTheRun {
    WriterForTheRun() {
        if (TRACE_ENABLED) queue().StartWriter();
    }
    ~WriterForTheRun() {
        if (TRACE_ENABLED) queue().Drain();
    }
} writer_for_the_run;

}  // namespace

void put_line(iovec* parts, int count) {
    const int saved_errno = errno;
    queue().Put(parts, count);
    errno = saved_errno;
}

}  // namespace trace_detail

namespace trace_detail {
namespace {

// The length of the UTF-8 sequence at `p` (of `left` bytes) that stands for
// a printable character, or 0: a byte that does not start one, a C1
// control, an overlong form, a surrogate or a value past U+10FFFF.
size_t printable_utf8(const unsigned char* p, size_t left) {
    size_t length;
    unsigned value;
    if (p[0] >= 0xc2 && p[0] <= 0xdf) {
        length = 2;
        value = p[0] & 0x1fu;
    } else if (p[0] >= 0xe0 && p[0] <= 0xef) {
        length = 3;
        value = p[0] & 0x0fu;
    } else if (p[0] >= 0xf0 && p[0] <= 0xf4) {
        length = 4;
        value = p[0] & 0x07u;
    } else {
        return 0;
    }
    if (left < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xc0u) != 0x80u) return 0;
        value = (value << 6) | (p[i] & 0x3fu);
    }
    static const unsigned SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < SMALLEST[length] || value > 0x10ffff) return 0;
    if (value >= 0xd800 && value <= 0xdfff) return 0;
    if (value <= 0x9f) return 0;  // C1: some terminals take U+009B for ESC [
    return length;
}

// Room for the longest formatted line: a request line of a full read
// buffer and its prefix.
constexpr size_t FORMAT_ROOM = 4096;

// Room for `length` bytes escaped, and a line end: on the stack for any
// line the server prints, from the heap beyond.
class EscapeRoom {
  public:
    explicit EscapeRoom(size_t length) {
        if (4 * length + 1 > sizeof small_) large_.reset(new char[4 * length + 1]);
    }
    char* get() { return large_ ? large_.get() : small_; }

  private:
    char small_[4 * FORMAT_ROOM + 1];
    std::unique_ptr<char[]> large_;
};

// Escapes `text` but a final line end, and puts the line out.
void put_escaped(const char* text, size_t length) {
    const bool line_end = length > 0 && text[length - 1] == '\n';
    const size_t body = line_end ? length - 1 : length;
    EscapeRoom room(body);
    char* out = room.get();
    size_t n = escape_client_bytes(text, body, out);
    if (line_end) out[n++] = '\n';
    iovec part = {out, n};
    put_line(&part, 1);
}

}  // namespace

size_t escape_client_bytes(const char* text, size_t length, char* out) {
    static const char HEX[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t n = 0;
    for (size_t i = 0; i < length;) {
        if (p[i] >= 0x20 && p[i] < 0x7f) {
            out[n++] = static_cast<char>(p[i++]);
            continue;
        }
        const size_t sequence = p[i] >= 0x80 ? printable_utf8(p + i, length - i) : 0;
        if (sequence > 0) {
            std::memcpy(out + n, p + i, sequence);
            n += sequence;
            i += sequence;
            continue;
        }
        out[n++] = '\\';
        out[n++] = 'x';
        out[n++] = HEX[p[i] >> 4];
        out[n++] = HEX[p[i] & 0xfu];
        ++i;
    }
    return n;
}

void emit_format(const char* format, ...) {
    const int saved_errno = errno;
    char line[FORMAT_ROOM];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n >= 0 && static_cast<size_t>(n) < sizeof line) {
        put_escaped(line, static_cast<size_t>(n));
    } else if (n >= 0) {
        // Longer than any line the server prints; still sent whole.
        std::unique_ptr<char[]> large(new char[static_cast<size_t>(n) + 1]);
        va_start(args, format);
        std::vsnprintf(large.get(), static_cast<size_t>(n) + 1, format, args);
        va_end(args);
        put_escaped(large.get(), static_cast<size_t>(n));
    }
    errno = saved_errno;
}

void emit_bytes(const char* format, const char* text, size_t length) {
    const int saved_errno = errno;
    const char* hole = std::strstr(format, "%s");
    const size_t before = hole != nullptr ? static_cast<size_t>(hole - format) : strlen(format);
    const char* after = hole != nullptr ? hole + 2 : format + before;
    EscapeRoom room(length);
    char* escaped = room.get();
    const size_t n = escape_client_bytes(text, length, escaped);
    iovec parts[3] = {{const_cast<char*>(format), before},
                      {escaped, n},
                      {const_cast<char*>(after), strlen(after)}};
    put_line(parts, 3);
    errno = saved_errno;
}

}  // namespace trace_detail
