// Well-formed UTF-8, as RFC 3629 has it: no overlong form, no surrogate,
// nothing above U+10FFFF. The charset verdict and the access line's escaping
// judge bytes by the same rule.
#ifndef HTTP_UTF8_H
#define HTTP_UTF8_H

#include <cstddef>

// Length of the well-formed sequence of two to four bytes at `p` (at most
// `left` of them), or 0 when the bytes there are not one; an ASCII byte is
// no such sequence.
size_t utf8_sequence_length(const unsigned char* p, size_t left);

// Whether `size` bytes at `bytes` are well-formed UTF-8.
bool valid_utf8(const char* bytes, size_t size);

#endif  // HTTP_UTF8_H
