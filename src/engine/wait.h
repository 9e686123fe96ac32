// Waiting for another thread (internal): a short spin, then sleep in the
// kernel on a futex until woken. Spinning covers the common case of a
// partner a few microseconds behind; sleeping keeps a descheduled or slow
// partner from burning the cores its followers need.
#ifndef KORVANE_SRC_ENGINE_WAIT_H
#define KORVANE_SRC_ENGINE_WAIT_H

#include <atomic>
#include <climits>
#include <cstdint>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace korvane {
namespace detail {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A 32-bit word to sleep on. A waker changes its condition first and then
// rings; the bell calls the kernel only when somebody sleeps. A sleeper
// announces itself before its last check of the condition, so a ring
// between that check and the sleep is never lost.
class Doorbell {
 public:
  // Spins about `spins` times on ready(), then sleeps between checks.
  template <typename Ready>
  void wait(Ready ready, unsigned spins = 4000) {
    for (unsigned i = 0; i < spins; ++i) {
      if (ready()) return;
      cpu_relax();
    }
    for (;;) {
      const uint32_t ticket = fWord.load(std::memory_order_seq_cst);
      fSleepers.fetch_add(1, std::memory_order_seq_cst);
      if (ready()) {
        fSleepers.fetch_sub(1, std::memory_order_seq_cst);
        return;
      }
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&fWord), FUTEX_WAIT_PRIVATE, ticket, nullptr,
              nullptr, 0);
      fSleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
  }
  // The condition must have been made true (with a seq_cst or release
  // store that ready() reads) before the call.
  void ring() {
    if (fSleepers.load(std::memory_order_seq_cst) == 0) return;
    fWord.fetch_add(1, std::memory_order_seq_cst);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&fWord), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
  }

 private:
  std::atomic<uint32_t> fWord{0};
  std::atomic<uint32_t> fSleepers{0};
};

}  // namespace detail
}  // namespace korvane

#endif
