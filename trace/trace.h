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

// A count of lines that did not fit the queue, told where they would have
// been.
inline constexpr char FMT_TRACE_DROPPED[] = "trace: %llu lines dropped\n";

namespace trace_detail {
// Hands one whole line, given in parts, to standard output (trace.cpp): at
// once while it takes bytes, else behind the lines queued before it. Never
// waits for a reader. The caller's errno survives, so a trace line between
// a system call and its errno test changes nothing.
void put_line(iovec* parts, int count);

// Copies `length` bytes to `out` with every byte a terminal would act on
// written as \xhh: C0 controls, DEL, C1 controls and bytes that are not
// UTF-8. Printable ASCII and other UTF-8 stay as they are. `out` has room
// for 4 * `length` bytes; returns how many it holds.
size_t escape_client_bytes(const char* text, size_t length, char* out);

// A formatted line whose arguments may be a client's bytes: all but the
// format's own line end is escaped.
__attribute__((format(printf, 1, 2))) void emit_format(const char* format, ...);
// The same for a format with one %s, given as bytes and a length, so that a
// NUL among them is shown too.
void emit_bytes(const char* format, const char* text, size_t length);

inline void emit(const char* text, size_t length, const char* digits = nullptr,
                 size_t digit_count = 0) {
    char line_end[] = "\n";
    iovec parts[3] = {
        {const_cast<char*>(text), length}, {const_cast<char*>(digits), digit_count}, {line_end, 1}};
    put_line(parts, 3);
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

// The few formatted prints; the format carries its own line end. What the
// arguments bring is escaped (see escape_client_bytes).
#define TRACE_FMT(...)                              \
    do {                                            \
        if constexpr (TRACE_ENABLED) {              \
            trace_detail::emit_format(__VA_ARGS__); \
        }                                           \
    } while (0)

// A format with one %s for `length` bytes of a client's, NULs included.
#define TRACE_BYTES(format, text, length)                         \
    do {                                                          \
        if constexpr (TRACE_ENABLED) {                            \
            trace_detail::emit_bytes((format), (text), (length)); \
        }                                                         \
    } while (0)

#endif  // TRACE_TRACE_H
