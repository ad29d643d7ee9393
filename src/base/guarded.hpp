// A mutex that can be poisoned, and a value guarded by one.
//
// A command that fails unexpectedly while holding a lock leaves the guarded state in
// an unknown condition; the lock is then marked poisoned and every later attempt to
// take it fails with kPoisonedLockText instead of working on that state.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "base/result.hpp"

namespace quorvane {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

class PoisonableMutex {
 public:
  // Blocks until the mutex is held; fails without holding it when it is poisoned.
  Status lock();
  void unlock();
  void poison() { poisoned_.store(true); }
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Holds the lock for its lifetime. Leaving its scope by an exception poisons the lock.
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_entry_(other.exceptions_at_entry_) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->mutex_.poison();
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner) : owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    int exceptions_at_entry_;
  };

  // Fails with kPoisonedLockText when an earlier holder failed inside.
  Result<Lock> lock() {
    Status locked = mutex_.lock();
    if (!locked) return locked.failure();
    return Lock(this);
  }

  void poison() { mutex_.poison(); }
  bool poisoned() const { return mutex_.poisoned(); }

 private:
  PoisonableMutex mutex_;
  T value_;
};

}  // namespace quorvane
