#pragma once
// A mutex that spins briefly before it sleeps.

#include <pthread.h>

namespace vireon::utils {

// A mutex for sections of a few hundred nanoseconds that many threads enter at once: it
// spins briefly before it sleeps, so a short wait costs no system call and no wake-up.
class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mu_, &a);
    pthread_mutexattr_destroy(&a);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mu_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  void lock() { pthread_mutex_lock(&mu_); }
  bool try_lock() { return pthread_mutex_trylock(&mu_) == 0; }
  void unlock() { pthread_mutex_unlock(&mu_); }
  // Readers take it alone too, so that it can stand where a reader-writer lock guarded a few
  // hash lookups: such a lock's two atomic steps and its wake-up rules cost more than sharing
  // the section saves.
  void lock_shared() { lock(); }
  void unlock_shared() { unlock(); }

 private:
  pthread_mutex_t mu_;
};

}  // namespace vireon::utils
