// The default build sends every file as it is: it has no content codings
// and links no compression library.
#include "http/compress.h"

bool compress_bytes(content_coding, const char*, size_t, char**, size_t*) { return false; }
