// The one check that stops the process: a broken invariant or a failure the
// design does not survive.
//
// Unlike assert it is never compiled out, and its expression is evaluated
// exactly once in every build, so a call inside it always runs. A failure
// prints the line assert prints ("prog: file:line: function: Assertion `expr'
// failed.") and aborts, whatever NDEBUG says.
#ifndef CHECK_INVARIANT_H
#define CHECK_INVARIANT_H

#include <errno.h>  // program_invocation_short_name, the name assert prints

#include <cstdio>
#include <cstdlib>

namespace check_detail {
[[noreturn]] inline void invariant_failed(const char* expr, const char* file, unsigned line,
                                          const char* function) {
    std::fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name,
                 file, line, function, expr);
    std::abort();
}
}  // namespace check_detail

#define INVARIANT(expr)      \
    (static_cast<bool>(expr) \
         ? void(0)           \
         : check_detail::invariant_failed(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__))

#endif  // CHECK_INVARIANT_H
