// Arrays for tables of hundreds of megabytes that are probed at random.
// With 4 KiB pages nearly every probe of such a table also misses the TLB,
// and the page walk costs another trip to memory; asking the kernel for
// transparent huge pages (2 MiB) removes most of those walks. Small arrays
// come from the ordinary allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tarvex {

namespace detail {
constexpr size_t kHugePage = size_t{2} << 20;

// Arrays of two huge pages or more are mapped on their own, 2 MiB aligned,
// and unmapped when freed. From the allocator's heap instead, a freed
// table would stay resident as free heap memory (the allocator cannot
// return the middle of its heap), and a table that doubles leaves its old
// half behind at every step: the counts' tables would stay in memory, on
// top of whatever the next phase builds.
inline bool mapped_alone(size_t bytes) { return bytes >= 2 * kHugePage; }
inline size_t mapped_size(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

inline void* big_alloc(size_t bytes, size_t align) {
  if (mapped_alone(bytes)) {
    const size_t size = mapped_size(bytes);
#if defined(__linux__)
    // Over-map by a huge page, then cut the ends so the start is aligned.
    void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto at = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t start = (at + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
    if (start > at) munmap(raw, start - at);
    if (const uintptr_t tail = at + size + kHugePage - (start + size)) munmap(reinterpret_cast<void*>(start + size), tail);
    void* p = reinterpret_cast<void*>(start);
#if defined(MADV_HUGEPAGE)
    madvise(p, size, MADV_HUGEPAGE);  // a hint; failure changes nothing
#endif
    return p;
#else
    if (void* p = std::aligned_alloc(kHugePage, size)) return p;
    throw std::bad_alloc();
#endif
  }
  if (void* p = std::aligned_alloc(align, (bytes + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}

inline void big_free(void* p, size_t bytes) {
#if defined(__linux__)
  if (mapped_alone(bytes)) {
    munmap(p, mapped_size(bytes));
    return;
  }
#endif
  (void)bytes;
  std::free(p);
}
}  // namespace detail

// A value-initialised array of n T's, freed with the object.
template <typename T>
class BigArray {
 public:
  BigArray() = default;
  explicit BigArray(size_t n) : p_(allocate(n)), n_(n) {
#if defined(__linux__)
    // Mapped on its own, the memory comes zeroed from the kernel as each
    // page is first touched, which is a trivial type's value: a pass that
    // wrote the zeros would make every page resident at once, including
    // those the caller never touches.
    if constexpr (std::is_trivial_v<T>)
      if (detail::mapped_alone(n * sizeof(T))) return;
#endif
    std::uninitialized_value_construct_n(p_, n);
  }
  // n copies of `fill`: one pass over fresh memory instead of a zeroing
  // pass and then a fill.
  BigArray(size_t n, const T& fill) : p_(allocate(n)), n_(n) { std::uninitialized_fill_n(p_, n, fill); }
  BigArray(BigArray&& o) noexcept : p_(o.p_), n_(o.n_) { o.p_ = nullptr, o.n_ = 0; }
  BigArray& operator=(BigArray&& o) noexcept {
    if (this != &o) {
      release();
      p_ = o.p_, n_ = o.n_;
      o.p_ = nullptr, o.n_ = 0;
    }
    return *this;
  }
  BigArray(const BigArray&) = delete;
  BigArray& operator=(const BigArray&) = delete;
  ~BigArray() { release(); }

  T* get() const { return p_; }
  T& operator[](size_t i) const { return p_[i]; }
  size_t size() const { return n_; }

  // Values [from, to) will not be read again: the huge pages wholly among
  // them go back to the system now rather than when the array is freed (a
  // pass that reads an array once, front to back, then holds no more of it
  // than it has still to read). Touched again they read as zero. Only for
  // arrays mapped on their own; the others keep their memory.
  void discard(size_t from, size_t to) {
    static_assert(std::is_trivially_destructible_v<T>);
#if defined(__linux__)
    if (!p_ || !detail::mapped_alone(n_ * sizeof(T))) return;
    const auto base = reinterpret_cast<uintptr_t>(p_);
    const uintptr_t lo = (base + from * sizeof(T) + detail::kHugePage - 1) & ~(uintptr_t{detail::kHugePage} - 1);
    const uintptr_t hi = (base + to * sizeof(T)) & ~(uintptr_t{detail::kHugePage} - 1);
    if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
#else
    (void)from, (void)to;
#endif
  }

 private:
  static T* allocate(size_t n) {
    if (!n) return nullptr;
    const size_t align = alignof(T) < sizeof(void*) ? sizeof(void*) : alignof(T);
    return static_cast<T*>(detail::big_alloc(n * sizeof(T), align));
  }
  void release() {
    if (!p_) return;
    std::destroy_n(p_, n_);
    detail::big_free(p_, n_ * sizeof(T));
    p_ = nullptr, n_ = 0;
  }
  T* p_ = nullptr;
  size_t n_ = 0;
};

}  // namespace tarvex
