// A program that traces and ends, for the trace queue's tests: it runs in
// a process of its own, with its standard output on the test's pipe.
//   trace_writer lines N      "line 0" .. "line N-1" from one thread
//   trace_writer threads T E  "t<t> i<i>", E lines from each of T threads
//   trace_writer waits T E    the same, and how many times those threads
//                             waited (voluntary context switches) while
//                             they traced, in decimal
// Once every line has been traced it writes one byte to descriptor 3 (the
// count in waits mode), then ends normally, and its queue is written out at
// exit.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "trace/trace.h"

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "lines" && argc == 3) {
        const int lines = std::atoi(argv[2]);
        for (int n = 0; n < lines; ++n) TRACE_VALUE("line ", n);
    } else if ((mode == "threads" || mode == "waits") && argc == 4) {
        const int threads = std::atoi(argv[2]);
        const int each = std::atoi(argv[3]);
        std::atomic<long> waits{0};
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t) {
            running.emplace_back([t, each, &waits] {
                char text[32];
                rusage before{};
                getrusage(RUSAGE_THREAD, &before);
                for (int i = 0; i < each; ++i) {
                    std::snprintf(text, sizeof text, "t%d i%d", t, i);
                    trace_detail::emit(text, std::strlen(text));
                }
                rusage after{};
                getrusage(RUSAGE_THREAD, &after);
                waits += after.ru_nvcsw - before.ru_nvcsw;
            });
        }
        for (std::thread& th : running) th.join();
        if (mode == "waits") {
            const std::string count = std::to_string(waits.load());
            return write(3, count.data(), count.size()) == static_cast<ssize_t>(count.size()) ? 0
                                                                                              : 1;
        }
    } else {
        std::fprintf(stderr, "usage: %s lines N | threads T E | waits T E\n", argv[0]);
        return 2;
    }
    return write(3, "x", 1) == 1 ? 0 : 1;
}
