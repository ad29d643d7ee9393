#include "app/guarded.hpp"

#include <algorithm>

namespace quorvane {
namespace {
// The mutexes held by this thread, so a fault recovered by a non-local jump can
// release them. Commands hold at most two locks, so a small vector is enough.
thread_local std::vector<PoisonableMutex*> held_by_this_thread;
}  // namespace

Status PoisonableMutex::lock() {
  if (poisoned()) return fail(kPoisonedLockText);
  mutex_.lock();
  if (poisoned()) {
    mutex_.unlock();
    return fail(kPoisonedLockText);
  }
  held_by_this_thread.push_back(this);
  return Status::success();
}

void PoisonableMutex::unlock() {
  auto it = std::find(held_by_this_thread.rbegin(), held_by_this_thread.rend(), this);
  if (it != held_by_this_thread.rend()) held_by_this_thread.erase(std::next(it).base());
  mutex_.unlock();
}

void PoisonableMutex::poison_and_release_held_by_this_thread() {
  while (!held_by_this_thread.empty()) {
    PoisonableMutex* held = held_by_this_thread.back();
    held->poison();
    held->unlock();
  }
}

}  // namespace quorvane
