// Owning storage for samples, tensors and memory state: 128-byte aligned for vector code, with
// 64 bytes of slack past the end so vector loads that overhang the last element stay inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace sv {

inline constexpr std::size_t kBufferAlignment = 128;
inline constexpr std::size_t kBufferSlackBytes = 64;

template <class T>
class AlignedBuffer {
public:
  AlignedBuffer() = default;
  ~AlignedBuffer() { release(); }
  AlignedBuffer(AlignedBuffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  AlignedBuffer& operator=(AlignedBuffer&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;

  // Replaces the storage by `count` zeroed elements. On failure (size overflow or no memory)
  // returns false and keeps the old storage untouched.
  bool allocate(std::size_t count) noexcept {
    if (count > (SIZE_MAX - kBufferSlackBytes) / sizeof(T)) return false;
    std::size_t bytes = count * sizeof(T) + kBufferSlackBytes;
    void* p = ::operator new(bytes, std::align_val_t{kBufferAlignment}, std::nothrow);
    if (!p) return false;
    std::memset(p, 0, bytes);
    release();
    data_ = static_cast<T*>(p);
    size_ = count;
    return true;
  }

  void release() noexcept {
    if (data_) ::operator delete(data_, std::align_val_t{kBufferAlignment});
    data_ = nullptr;
    size_ = 0;
  }

  void zero() noexcept {
    if (data_) std::memset(static_cast<void*>(data_), 0, size_ * sizeof(T));
  }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return data_ == nullptr; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }

private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace sv
