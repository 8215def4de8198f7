// The log's line store. Growth is to the exact need plus one spare byte, so a
// line formatted into it always has room for its terminating zero; the read
// position only ever returns to 0, so nothing is ever moved to the front.
#include "buffer/buffer.h"

#include <cstring>

#include "check/invariant.h"

Buffer::Buffer(int initBuffSize)
    : storage_(static_cast<size_t>(initBuffSize), '\0'), readIndex_(0), writeIndex_(0) {}

size_t Buffer::WritableBytes() const { return storage_.size() - writeIndex_; }

size_t Buffer::ReadableBytes() const { return writeIndex_ - readIndex_; }

size_t Buffer::PrependableBytes() const { return readIndex_; }

const char* Buffer::Peek() const { return BeginPtr_() + readIndex_; }

char* Buffer::BeginWrite() { return BeginPtr_() + writeIndex_; }

void Buffer::HasWritten(size_t len) { writeIndex_ += len; }

void Buffer::RetrieveAll() {
    // The whole store, not only the readable part: a later line formatted
    // over it must never show bytes of an older, longer one.
    if (!storage_.empty()) {
        std::memset(storage_.data(), 0, storage_.size());
    }
    readIndex_ = 0;
    writeIndex_ = 0;
}

std::string Buffer::RetrieveAllToStr() {
    std::string str(Peek(), ReadableBytes());
    RetrieveAll();
    return str;
}

void Buffer::Append(const char* str, size_t len) {
    INVARIANT(str);
    EnsureWriteable(len);
    if (len > 0) {
        std::memcpy(BeginWrite(), str, len);
    }
    HasWritten(len);
}

void Buffer::Append(const void* data, size_t len) {
    INVARIANT(data);
    Append(static_cast<const char*>(data), len);
}

void Buffer::EnsureWriteable(size_t len) {
    if (WritableBytes() < len) {
        MakeSpace_(len);
    }
    // clang-format off
    INVARIANT(WritableBytes()>=len);
    // clang-format on
}

char* Buffer::BeginPtr_() { return storage_.data(); }

const char* Buffer::BeginPtr_() const { return storage_.data(); }

void Buffer::MakeSpace_(size_t len) { storage_.resize(writeIndex_ + len + 1, '\0'); }
