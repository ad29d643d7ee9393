/*
 * Locks and unlocks a mutex that refuses callers once it is poisoned.
 */
#include "base/guarded.hpp"

namespace quorvane {

Status PoisonableMutex::lock() {
  if (poisoned()) return fail(kPoisonedLockText);
  mutex_.lock();
  // The holder this call waited for may have poisoned the lock before releasing it.
  if (poisoned()) {
    mutex_.unlock();
    return fail(kPoisonedLockText);
  }
  return Status::success();
}

void PoisonableMutex::unlock() { mutex_.unlock(); }

}  // namespace quorvane
