// Two small mixing rules, each written once: the hash of a text, and a
// seeded generator whose numbers do not depend on the library.
#pragma once
#include <cstddef>
#include <cstdint>

// FNV-1a over the `len` bytes at `s`.
inline uint32_t text_hash(const char *s, size_t len) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < len; i++) {
    h ^= static_cast<unsigned char>(s[i]);
    h *= 16777619u;
  }
  return h;
}

// splitmix64: the next number of the generator whose state is *state.
inline uint64_t splitmix64_next(uint64_t *state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A number from 0 to n - 1 (n > 0) from the generator's next number.
inline uint64_t splitmix64_below(uint64_t *state, uint64_t n) {
  return (uint64_t)(((unsigned __int128)splitmix64_next(state) * n) >> 64);
}
