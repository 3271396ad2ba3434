// A byte buffer that starts on a page boundary, as direct I/O needs. It grows like a vector and
// keeps its capacity when it shrinks, so one buffer serves a whole stream of chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>

namespace zl {

class AlignedBuffer {
 public:
  static constexpr std::size_t kAlign = 4096;

  AlignedBuffer() = default;
  explicit AlignedBuffer(std::size_t capacity) { reserve(capacity); }

  std::uint8_t* data() { return p_.get(); }
  const std::uint8_t* data() const { return p_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }

  // Capacity for at least `n` bytes; the first size() bytes are kept.
  void reserve(std::size_t n) {
    if (n <= cap_) return;
    const std::size_t cap = (n + kAlign - 1) / kAlign * kAlign;
    std::unique_ptr<std::uint8_t[], Free> p(
        static_cast<std::uint8_t*>(std::aligned_alloc(kAlign, cap)));
    if (!p) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(p.get(), p_.get(), size_);
    p_ = std::move(p);
    cap_ = cap;
  }
  // Keeps the first min(size(), n) bytes; bytes beyond them are not initialised.
  void resize(std::size_t n) {
    reserve(n);
    size_ = n;
  }

  std::span<std::uint8_t> span() { return {p_.get(), size_}; }
  std::span<const std::uint8_t> span() const { return {p_.get(), size_}; }
  operator std::span<const std::uint8_t>() const { return span(); }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t[], Free> p_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace zl
