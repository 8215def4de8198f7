// Compressing a file's bytes into one content coding, for the variants
// cache. Two implementations behind this face: the site build's uses zlib
// and Brotli's own encoder; the default build, which sends every file as it
// is and links no compression library, has none. Runs on a worker: it takes
// as long as the file is large.
#ifndef HTTP_COMPRESS_H
#define HTTP_COMPRESS_H

#include <cstddef>

#include "http/encoding.h"

// The `size` bytes at `in` in `coding` (gzip or br), in memory from
// std::malloc that the caller frees; false when this build does not
// compress, the library fails, or the result is not smaller than the input.
bool compress_bytes(content_coding coding, const char* in, size_t size, char** out,
                    size_t* out_size);

#endif  // HTTP_COMPRESS_H
