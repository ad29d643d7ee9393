/* libsodium's raw Ed25519 verify rate: the floor for key exchanges verified
 * through the bridge. Signs a 32-byte message (an X25519 public key's size)
 * once per key and verifies each signature in a loop, in one thread.
 *   cc -O2 raw_verify.c -lsodium -o raw_verify && ./raw_verify [verifications]
 * Prints one line: "raw_verify <count> <seconds> <per second>". */
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define KEYS 64

int main(int argc, char** argv) {
  long count = argc > 1 ? atol(argv[1]) : 20000;
  if (sodium_init() < 0 || count <= 0) return 1;
  static unsigned char pk[KEYS][crypto_sign_PUBLICKEYBYTES], sk[KEYS][crypto_sign_SECRETKEYBYTES];
  static unsigned char msg[KEYS][32], sig[KEYS][crypto_sign_BYTES];
  for (int i = 0; i < KEYS; ++i) {
    crypto_sign_keypair(pk[i], sk[i]);
    randombytes_buf(msg[i], sizeof msg[i]);
    crypto_sign_detached(sig[i], NULL, msg[i], sizeof msg[i], sk[i]);
  }
  struct timespec t0, t1;
  long valid = 0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (long n = 0; n < count; ++n) {
    int i = (int)(n % KEYS);
    valid += crypto_sign_verify_detached(sig[i], msg[i], sizeof msg[i], pk[i]) == 0;
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  double seconds = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
  if (valid != count) {
    fprintf(stderr, "raw_verify: %ld of %ld signatures failed\n", count - valid, count);
    return 1;
  }
  printf("raw_verify %ld %.6f %.0f\n", count, seconds, (double)count / seconds);
  return 0;
}
