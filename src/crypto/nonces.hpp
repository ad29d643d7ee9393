// Nonces for sealing, from a generator in user space: drawing 12 bytes from the operating
// system costs a system call each time, which is most of the cost of sealing a short text.
//
// The generator is a ChaCha20 keystream under a 32-byte key drawn from the operating
// system, one per thread and again in a child after a fork. It refills a buffer at a time and takes
// the next key from the start of each refill, so no earlier output can be recovered from
// its state ("fast key erasure"). Its nonces are as unpredictable as the system's: with
// 96 random bits a repeat under one key is a birthday event (about 2^48 texts), the same
// bound as before, and unlike a counter scheme it needs no coordination between the
// processes and devices that share a key (both peers, every device of an identity).
#pragma once

#include "crypto/primitives.hpp"

namespace quorvane::crypto {

Nonce fresh_nonce();

}  // namespace quorvane::crypto
