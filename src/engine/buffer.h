// Plane storage of the fast path (internal): a std::vector whose elements
// start uninitialised. Every stage writes each element before it reads it,
// and zeroing hundreds of megabytes first would cost as much as a stage.
#ifndef KORVANE_SRC_ENGINE_BUFFER_H
#define KORVANE_SRC_ENGINE_BUFFER_H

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

}  // namespace detail
}  // namespace korvane

#endif
