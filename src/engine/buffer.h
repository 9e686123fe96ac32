// Plane storage of the fast path (internal): a std::vector whose elements
// start uninitialised. Every stage writes each element before it reads it,
// and zeroing hundreds of megabytes first would cost as much as a stage.
// Large planes are mapped on their own and asked for huge pages: a 12 MP
// plane is 12 000 page faults in 4 KiB pages, which cost as much as the
// arithmetic of the stage that first writes it.
//
// A released large plane is kept for the next one that fits in it (the
// stages of a call release and ask for planes of about the same size one
// after another), since the kernel clears every page of a new mapping, and
// that costs more than a stage's own work on it. An allocation that no kept
// mapping fits unmaps them all first, so the kept ones never add to the
// peak; release_planes() unmaps them before memory comes from elsewhere
// and at the end of a call.
#ifndef KORVANE_SRC_ENGINE_BUFFER_H
#define KORVANE_SRC_ENGINE_BUFFER_H

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace korvane {
namespace detail {

// Planes of at least this size are mappings of their own.
constexpr size_t kPlaneMinimum = size_t(2) << 20;
// A mapping of at least `bytes` (huge pages asked for); throws
// std::bad_alloc.
void* map_plane(size_t bytes);
// Gives a mapping of map_plane back, to be kept for the next plane.
void unmap_plane(void* p) noexcept;
// Unmaps the mappings kept.
void release_planes() noexcept;
// Bytes a plane of `bytes` holds in memory once written: a mapping of its
// own is faulted in whole huge pages (the last one too), a smaller plane
// is the allocator's.
size_t plane_footprint(size_t bytes);
// Keeps `count` mappings of at least `bytes`, mapping the ones missing and
// writing to every page of them on `threads` threads (so that the system
// has cleared them before a stage needs them); kept ones that are smaller
// are unmapped. `progress` (may be empty) is told the fraction written and
// stops the writing when it returns false; the mappings are kept all the
// same. Throws std::bad_alloc.
void reserve_planes(size_t count, size_t bytes, unsigned threads,
                    const std::function<bool(double)>& progress);

template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n > (SIZE_MAX - kPlaneMinimum) / sizeof(T)) throw std::bad_alloc();
    if (n * sizeof(T) < kPlaneMinimum) return std::allocator<T>::allocate(n);
    return static_cast<T*>(map_plane(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < kPlaneMinimum) return std::allocator<T>::deallocate(p, n);
    unmap_plane(p);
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
