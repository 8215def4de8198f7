// The site build's compression: zlib for gzip, Brotli's encoder for br,
// each in one call over the whole file. The levels are the middle of each
// library's range: a file version is compressed once and kept, so its cost
// is paid once, but that once is on a worker a client waits for.
#include <brotli/encode.h>
#include <zlib.h>

#include <climits>
#include <cstdlib>

#include "http/compress.h"

namespace {

constexpr int GZIP_LEVEL = 6;
constexpr int BROTLI_QUALITY = 6;
constexpr int BROTLI_WINDOW = 22;
// zlib's window of 2^15 bytes, plus 16: a gzip header and trailer.
constexpr int GZIP_WINDOW_BITS = 15 + 16;

bool gzip_bytes(const char* in, size_t size, char* out, size_t room, size_t* out_size) {
    // One call to deflate takes at most UINT_MAX bytes; larger files are
    // never compressed (the cache keeps nothing that large).
    if (size > UINT_MAX || room > UINT_MAX) return false;
    z_stream stream{};
    if (deflateInit2(&stream, GZIP_LEVEL, Z_DEFLATED, GZIP_WINDOW_BITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return false;
    }
    // zlib's input is not const in its type, but deflate never writes it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = reinterpret_cast<Bytef*>(out);
    stream.avail_out = static_cast<uInt>(room);
    const int ret = deflate(&stream, Z_FINISH);
    *out_size = stream.total_out;
    deflateEnd(&stream);
    return ret == Z_STREAM_END;
}

bool brotli_bytes(const char* in, size_t size, char* out, size_t room, size_t* out_size) {
    size_t encoded = room;
    if (BrotliEncoderCompress(BROTLI_QUALITY, BROTLI_WINDOW, BROTLI_MODE_GENERIC, size,
                              reinterpret_cast<const uint8_t*>(in), &encoded,
                              reinterpret_cast<uint8_t*>(out)) != BROTLI_TRUE) {
        return false;
    }
    *out_size = encoded;
    return true;
}

}  // namespace

bool compress_bytes(content_coding coding, const char* in, size_t size, char** out,
                    size_t* out_size) {
    if (coding == content_coding::identity || size == 0) return false;
    // Only a result smaller than the input is worth keeping: the room is one
    // byte less, and a coding that does not fit in it fails.
    const size_t room = size - 1;
    char* buffer = static_cast<char*>(std::malloc(room == 0 ? 1 : room));
    if (buffer == nullptr) return false;
    size_t used = 0;
    const bool ok = coding == content_coding::gzip ? gzip_bytes(in, size, buffer, room, &used)
                                                   : brotli_bytes(in, size, buffer, room, &used);
    if (!ok || used == 0) {
        std::free(buffer);
        return false;
    }
    // The slack of a buffer sized for the worst case is given back.
    char* fitted = static_cast<char*>(std::realloc(buffer, used));
    *out = fitted != nullptr ? fitted : buffer;
    *out_size = used;
    return true;
}
