// A contiguous, growable byte store with a read and a write position; the
// log builds each line in one. Not safe for concurrent use: the owner
// serialises every call.
#ifndef BUFFER_BUFFER_H
#define BUFFER_BUFFER_H

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

class Buffer {
  public:
    explicit Buffer(int initBuffSize = 1024);

    size_t WritableBytes() const;
    size_t ReadableBytes() const;
    size_t PrependableBytes() const;

    const char* Peek() const;
    char* BeginWrite();
    void HasWritten(size_t len);

    void RetrieveAll();
    std::string RetrieveAllToStr();

    void Append(const char* str, size_t len);
    void Append(const void* data, size_t len);
    void EnsureWriteable(size_t len);

  private:
    char* BeginPtr_();
    const char* BeginPtr_() const;
    void MakeSpace_(size_t len);

    std::vector<char> storage_;
    std::atomic<std::size_t> readIndex_;
    std::atomic<std::size_t> writeIndex_;
};

#endif  // BUFFER_BUFFER_H
