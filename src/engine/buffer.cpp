#include "engine/buffer.h"

#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "engine/ThreadPool.h"

namespace korvane {
namespace detail {

namespace {

constexpr size_t kHuge = size_t(2) << 20;

struct Mapping {
  void* p;
  size_t bytes;
};

std::mutex gLock;
std::vector<Mapping> gLive;  // mappings in use, with their sizes
std::vector<Mapping> gKept;  // released ones, for the next plane

// Room for a plane of `bytes` and for the planes a little larger (a
// plane of lines in groups is about 0.5 % larger than the image) in whole
// huge pages; pages past what a plane writes are never touched.
size_t mapping_size(size_t bytes) { return (bytes + bytes / 64 + kHuge - 1) / kHuge * kHuge; }

Mapping map_new(size_t bytes) {
  Mapping m{nullptr, mapping_size(bytes)};
  m.p = mmap(nullptr, m.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m.p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  madvise(m.p, m.bytes, MADV_HUGEPAGE);  // advice only: 4 KiB pages work too
#endif
  return m;
}

void unmap_kept() {
  for (const Mapping& m : gKept) munmap(m.p, m.bytes);
  gKept.clear();
}

}  // namespace

size_t plane_footprint(size_t bytes) {
  return bytes < kPlaneMinimum ? bytes : (bytes + kHuge - 1) / kHuge * kHuge;
}

void* map_plane(size_t bytes) {
  std::lock_guard<std::mutex> hold(gLock);
  gLive.reserve(gLive.size() + 1);  // may throw std::bad_alloc, before any change
  size_t best = gKept.size();
  for (size_t i = 0; i < gKept.size(); ++i)
    if (gKept[i].bytes >= bytes && (best == gKept.size() || gKept[i].bytes < gKept[best].bytes))
      best = i;
  Mapping m{};
  if (best < gKept.size()) {
    m = gKept[best];
    gKept.erase(gKept.begin() + ptrdiff_t(best));
  } else {
    unmap_kept();
    m = map_new(bytes);
  }
  gLive.push_back(m);
  return m.p;
}

void unmap_plane(void* p) noexcept {
  std::lock_guard<std::mutex> hold(gLock);
  for (size_t i = 0; i < gLive.size(); ++i) {
    if (gLive[i].p != p) continue;
    const Mapping m = gLive[i];
    gLive.erase(gLive.begin() + ptrdiff_t(i));
    try {
      gKept.push_back(m);
    } catch (const std::bad_alloc&) {
      munmap(m.p, m.bytes);
    }
    return;
  }
}

void reserve_planes(size_t count, size_t bytes, unsigned threads,
                    const std::function<bool(double)>& progress) {
  if (bytes < kPlaneMinimum) return;
  size_t have = 0;
  {
    // Kept mappings too small for these planes would only be unmapped by
    // the first plane that misses them.
    std::lock_guard<std::mutex> hold(gLock);
    for (size_t i = gKept.size(); i-- > 0;) {
      if (gKept[i].bytes >= bytes) {
        ++have;
      } else {
        munmap(gKept[i].p, gKept[i].bytes);
        gKept.erase(gKept.begin() + ptrdiff_t(i));
      }
    }
  }
  if (have >= count) return;
  // New mappings are this call's own until they are kept, so writing to
  // them races with no plane.
  std::vector<Mapping> fresh;
  fresh.reserve(count - have);
  try {
    while (fresh.size() < count - have) fresh.push_back(map_new(bytes));
    const size_t page = size_t(sysconf(_SC_PAGESIZE)), pages = (bytes + page - 1) / page;
    const size_t total = fresh.size() * pages;
    std::atomic<size_t> done{0};
    std::atomic<bool> stop{false};
    std::mutex asking;
    ThreadPool pool(threads);
    pool.parallel_for(total, 256, [&](size_t begin, size_t end) {
      if (stop.load(std::memory_order_relaxed)) return;
      for (size_t i = begin; i < end; ++i)
        static_cast<volatile char*>(fresh[i / pages].p)[(i % pages) * page] = 0;
      const size_t now = done.fetch_add(end - begin) + (end - begin);
      if (!progress) return;
      std::lock_guard<std::mutex> one(asking);
      if (!stop.load() && !progress(double(now) / double(total))) stop.store(true);
    });
    std::lock_guard<std::mutex> hold(gLock);
    gKept.insert(gKept.end(), fresh.begin(), fresh.end());
  } catch (...) {
    for (const Mapping& m : fresh) munmap(m.p, m.bytes);
    throw;
  }
}

void release_planes() noexcept {
  std::lock_guard<std::mutex> hold(gLock);
  unmap_kept();
}

}  // namespace detail
}  // namespace korvane
