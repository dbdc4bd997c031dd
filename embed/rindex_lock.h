// Reader-writer and plain locks that become unusable once a thread unwinds out of a write
// section (an exception thrown while the lock was held for writing): the data behind them may be
// half-changed, so every later attempt to take the lock stops the process with the lock's name
// ("rindex model lock poisoned").
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <shared_mutex>

namespace korvane::embed {

[[noreturn]] inline void die_poisoned(const char* message) {
  std::fprintf(stderr, "fatal: %s\n", message);
  std::abort();
}

class PoisonRwLock {
 public:
  // `message` is printed when a poisoned lock is taken; it must outlive the lock.
  explicit PoisonRwLock(const char* message) : message_(message) {}
  PoisonRwLock(const PoisonRwLock&) = delete;
  PoisonRwLock& operator=(const PoisonRwLock&) = delete;

  class Read {
   public:
    explicit Read(PoisonRwLock& l) : l_(l) {
      l_.mu_.lock_shared();
      if (l_.poisoned_.load(std::memory_order_relaxed)) die_poisoned(l_.message_);
    }
    ~Read() { l_.mu_.unlock_shared(); }
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;

   private:
    PoisonRwLock& l_;
  };

  class Write {
   public:
    explicit Write(PoisonRwLock& l) : l_(l), unwinding_(std::uncaught_exceptions()) {
      l_.mu_.lock();
      if (l_.poisoned_.load(std::memory_order_relaxed)) die_poisoned(l_.message_);
    }
    ~Write() {
      if (std::uncaught_exceptions() > unwinding_) l_.poisoned_.store(true);
      l_.mu_.unlock();
    }
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;

   private:
    PoisonRwLock& l_;
    int unwinding_;
  };

 private:
  std::shared_mutex mu_;
  std::atomic<bool> poisoned_{false};
  const char* message_;
};

// A plain mutex with the same rule.
class PoisonMutex {
 public:
  explicit PoisonMutex(const char* message) : message_(message) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  class Guard {
   public:
    explicit Guard(PoisonMutex& m) : m_(m), unwinding_(std::uncaught_exceptions()) {
      m_.mu_.lock();
      if (m_.poisoned_.load(std::memory_order_relaxed)) die_poisoned(m_.message_);
    }
    ~Guard() {
      if (std::uncaught_exceptions() > unwinding_) m_.poisoned_.store(true);
      m_.mu_.unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    PoisonMutex& m_;
    int unwinding_;
  };

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  const char* message_;
};

}  // namespace korvane::embed
