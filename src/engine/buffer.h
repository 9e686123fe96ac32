// Plane storage of the fast path (internal): a std::vector whose elements
// start uninitialised. Every stage writes each element before it reads it,
// and zeroing hundreds of megabytes first would cost as much as a stage.
// Large planes are mapped on their own and asked for huge pages: a 12 MP
// plane is 12 000 page faults in 4 KiB pages, which cost as much as the
// arithmetic of the stage that first writes it.
#ifndef KORVANE_SRC_ENGINE_BUFFER_H
#define KORVANE_SRC_ENGINE_BUFFER_H

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace korvane {
namespace detail {

template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) {}

  static constexpr size_t kHuge = size_t(2) << 20;

  static size_t mapped_bytes(size_t n) { return (n * sizeof(T) + kHuge - 1) / kHuge * kHuge; }

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T) - kHuge) throw std::bad_alloc();
    if (n * sizeof(T) < kHuge) return std::allocator<T>::allocate(n);
    const size_t bytes = mapped_bytes(n);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(p, bytes, MADV_HUGEPAGE);  // advice only: 4 KiB pages work too
#endif
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < kHuge) return std::allocator<T>::deallocate(p, n);
    munmap(p, mapped_bytes(n));
  }
  // Value-initialisation (resize, the size constructor) leaves the memory
  // as it is; anything constructed with arguments is constructed.
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <typename T>
using Plane = std::vector<T, UninitialisedAllocator<T>>;

// Sizes a plain std::vector (one that leaves the library, such as the map)
// to n elements, asking for huge pages for it before it is first touched.
template <typename T>
void resize_huge(std::vector<T>& v, size_t n) {
  v.reserve(n);
#ifdef MADV_HUGEPAGE
  const size_t huge = size_t(2) << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(v.data()) + huge - 1) / huge * huge;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(v.data() + n)) / huge * huge;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
  v.resize(n);
}

}  // namespace detail
}  // namespace korvane

#endif
