// Text in a buffer from malloc, grown without filling and handed over whole with release(),
// so that a text the caller frees with free() is written once, in place.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qrl {

class TextBuffer {
 public:
  TextBuffer() = default;
  ~TextBuffer() { std::free(data_); }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  char* data() { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_, size_}; }

  void reserve(size_t n) {
    if (n > capacity_) reallocate(n);
  }
  // Bytes past the old size are left as they were: the writers fill them.
  void resize(size_t n) {
    if (n > capacity_) reallocate(std::max(n, 2 * capacity_));
    size_ = n;
  }
  void append(std::string_view text) {
    const size_t at = size_;
    resize(at + text.size());
    if (!text.empty()) std::memcpy(data_ + at, text.data(), text.size());
  }
  // The buffer, now the caller's to free(); this one is left empty.
  char* release() {
    char* p = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return p;
  }

 private:
  void reallocate(size_t n) {
    auto* p = static_cast<char*>(std::realloc(data_, n));
    if (p == nullptr) std::abort();
    data_ = p;
    capacity_ = n;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace qrl
