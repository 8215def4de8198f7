// Console trace of the server: every fixed text and the only ways to print one.
//
// The texts are the server's own and are compared byte for byte by its users;
// keep this file UTF-8. Built with TRACE=OFF every call compiles to nothing
// while the arguments are still type-checked, so the quiet build cannot rot.
#ifndef TRACE_TRACE_H
#define TRACE_TRACE_H

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstddef>
#include <cstdio>

#ifndef TRACE_ON
#define TRACE_ON 1
#endif

inline constexpr bool TRACE_ENABLED = TRACE_ON;

// Event loop
inline constexpr char TXT_LISTEN_EVENT[] = "监听请求";
inline constexpr char TXT_ACCEPT_FAILED[] = "接受请求失败";
inline constexpr char TXT_ACCEPT_INIT[] = "初始化";
inline constexpr char TXT_EVENT_MASK_PREFIX[] = "   ";
inline constexpr char TXT_CLIENT_SET_UP[] = "LOG_iiiiiiii";
inline constexpr char TXT_HANGUP_EVENT[] = "数据11111111";
inline constexpr char TXT_HANGUP_TIMER_GONE[] = "gaunbi333333";
inline constexpr char TXT_HANGUP_CLOSED[] = "关闭";
inline constexpr char TXT_READABLE_EVENT[] = "数据。。。。。";
inline constexpr char TXT_READ_DONE[] = "读取数据";
inline constexpr char TXT_ADJUST_TIMER[] = "adjust timer ";
inline constexpr char TXT_WRITABLE_EVENT[] = "数据333333";
inline constexpr char TXT_EPOLL_FAILED[] = "epoll出错";

// Signal relay and idle timeouts
inline constexpr char FMT_CLOSE_FD[] = "close fd %d\n";
inline constexpr char TXT_TIMEOUT_CLOSED[] = "shibai22222";
inline constexpr char TXT_TIMER_TICK[] = "timer tick";

// Server start-up
inline constexpr char TXT_POOL_FAILED[] = "未能进行创建";

// Connection record
inline constexpr char TXT_CONN_INIT_FD[] = "iniiiiiiiissssss";
inline constexpr char TXT_CONN_INIT[] = "iniiiiiiiissssss";
inline constexpr char TXT_CONN_INIT_PEER[] = "iniddddddddddddd";
inline constexpr char TXT_CONN_INIT_OPT[] = "iniaaaaaaaaaaaaaaaa";
inline constexpr char FMT_HTTP_LINE[] = "got 1 http line: %s\n";
inline constexpr char FMT_UNKNOWN_HEADER[] = "oop! unknow header %s\n";
inline constexpr char TXT_PROCESS[] = "解析HTTP";

// Worker pool
inline constexpr char TXT_POOL_STATE_ALLOC_FAILED[] = "开辟空间失败";
inline constexpr char TXT_POOL_SLOTS_ALLOC_FAILED[] = "工作线程开辟空间失败";
inline constexpr char TXT_WORKER_CREATED[] = "创建工作线程 ：";
inline constexpr char TXT_TASK_ADDED[] = "添加任务";
inline constexpr char TXT_WORKER_STARTED[] = "工作中";
inline constexpr char TXT_WORKER_WAITING[] = "线程等待中：";
inline constexpr char TXT_WORKER_WOKEN[] = "  333333";
inline constexpr char TXT_WORKER_HAS_TASK[] = "有任务啦";
inline constexpr char TXT_WORKER_TAKES_TASK[] = "线程处理任务";
inline constexpr char TXT_WORKER_DID_WORK[] = "进行工作";
inline constexpr char TXT_WORKER_TASK_DONE[] = "线程结束工作";

namespace trace_detail {
// Each line leaves in one write of its own, straight to the descriptor: that
// write is the line's flush, no lock is taken, and a line stays whole when
// threads print at once (the kernel does not interleave one write with
// another). Nothing is allocated: tracing runs on the hot path. The caller's
// errno survives, so a trace line between a system call and its errno test
// changes nothing.
inline void write_all(iovec* parts, int count) {
    const int saved_errno = errno;
    while (count > 0) {
        const ssize_t n = ::writev(STDOUT_FILENO, parts, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A short write (a full pipe, a signal) goes on with what is left.
        size_t done = static_cast<size_t>(n);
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
    errno = saved_errno;
}

inline void emit(const char* text, size_t length, const char* digits = nullptr,
                 size_t digit_count = 0) {
    char line_end[] = "\n";
    iovec parts[3] = {
        {const_cast<char*>(text), length}, {const_cast<char*>(digits), digit_count}, {line_end, 1}};
    write_all(parts, 3);
}

template <size_t N>
inline void emit(const char (&text)[N]) {
    emit(text, N - 1);
}

template <size_t N, class Integer>
inline void emit_value(const char (&text)[N], Integer value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    emit(text, N - 1, digits, static_cast<size_t>(end - digits));
}

__attribute__((format(printf, 1, 2))) inline void emit_format(const char* format, ...) {
    const int saved_errno = errno;
    // Room for the longest formatted line: a request line of a full read
    // buffer and its prefix.
    char line[4096];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    errno = saved_errno;
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof line) {
        iovec part = {line, static_cast<size_t>(n)};
        write_all(&part, 1);
        return;
    }
    // Longer than any line the server prints; still sent whole.
    va_start(args, format);
    vdprintf(STDOUT_FILENO, format, args);
    va_end(args);
    errno = saved_errno;
}
}  // namespace trace_detail

// A fixed text and a line end.
#define TRACE_LINE(text)               \
    do {                               \
        if constexpr (TRACE_ENABLED) { \
            trace_detail::emit(text);  \
        }                              \
    } while (0)

// A fixed text directly followed by a number in decimal, and a line end.
#define TRACE_VALUE(text, value)                       \
    do {                                               \
        if constexpr (TRACE_ENABLED) {                 \
            trace_detail::emit_value((text), (value)); \
        }                                              \
    } while (0)

// The few formatted prints; the format carries its own line end.
#define TRACE_FMT(...)                              \
    do {                                            \
        if constexpr (TRACE_ENABLED) {              \
            trace_detail::emit_format(__VA_ARGS__); \
        }                                           \
    } while (0)

#endif  // TRACE_TRACE_H
