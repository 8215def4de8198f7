// Console trace of the server: every fixed text and the only ways to print one.
//
// The texts are the server's own and are compared byte for byte by its users;
// keep this file UTF-8. Built with TRACE=OFF every call compiles to nothing
// while the arguments are still type-checked, so the quiet build cannot rot.
#ifndef TRACE_TRACE_H
#define TRACE_TRACE_H

#include <charconv>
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
// The stream's lock, held across the pieces, keeps a line whole when threads
// print at once, without building the line anywhere first: tracing runs on
// the hot path and allocates nothing.
inline void emit(const char* text, const char* digits = nullptr) {
    flockfile(stdout);
    std::fputs(text, stdout);
    if (digits != nullptr) std::fputs(digits, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    funlockfile(stdout);
}

template <class Integer>
inline void emit_value(const char* text, Integer value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits - 1, value).ptr;
    *end = '\0';
    emit(text, digits);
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
#define TRACE_FMT(...)                 \
    do {                               \
        if constexpr (TRACE_ENABLED) { \
            std::printf(__VA_ARGS__);  \
            std::fflush(stdout);       \
        }                              \
    } while (0)

#endif  // TRACE_TRACE_H
