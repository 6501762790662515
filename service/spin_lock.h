// A lock for critical sections of a few dozen instructions on allocation paths, where a mutex's
// system calls and its state in the C library would cost more than the section itself.
//
// Cost: one atomic exchange to take it, one store to release it. A waiter spins with the CPU's
// pause hint and yields the processor after a while, so a holder that was preempted gets to run.
// Never hold it across anything that can block or take another lock.
#ifndef TARVEX_SERVICE_SPIN_LOCK_H
#define TARVEX_SERVICE_SPIN_LOCK_H

#include <sched.h>

#include <atomic>
#include <cstdint>

namespace Varnis {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

class SpinLock {
public:
    void lock() {
        for (unsigned spins = 0; locked_.exchange(true, std::memory_order_acquire);) {
            while (locked_.load(std::memory_order_relaxed)) {
                if (++spins < 128) {
                    CpuRelax();
                } else {
                    sched_yield();
                }
            }
        }
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> locked_{false};
};

}  // namespace Varnis

#endif
