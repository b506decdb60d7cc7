// Large growable arrays and where their memory comes from: the learner's
// columns, codes, row lists and plans.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

// The large pages (2 MB) the system may back big blocks of memory with: a
// block aligned to them and a whole number of them long costs a page fault
// a large page instead of one every 4 KB.
constexpr size_t HUGE_PAGE_BYTES = size_t(2) << 20;

// Arrays of this many bytes or more are mapped by themselves.
constexpr size_t ENTRIES_MAPPED_BYTES = size_t(1) << 20;

// A column's entries: a plain growable array. Sizing it leaves the new
// entries unset, for they are written once each after the column is sized
// (by the threads that fill it, which are then the first to touch its
// pages); appending one at a time is the usual amortised doubling. Large
// arrays are mapped on their own, so that growing one moves its pages
// rather than copying them (entries_grow). The pages of a large array freed
// (entries_free, told how many of its bytes were in use) are kept for the
// next large arrays made, which take them over instead of fresh memory,
// whose first touch is costly, until entries_drop_spare gives back what is
// left.
void *entries_grow(void *p, size_t old_bytes, size_t new_bytes);
// The same, but null when the memory cannot be had (p then stays as it was).
void *entries_try_grow(void *p, size_t old_bytes, size_t new_bytes);
// Whether the process's address space is limited: then room is asked for
// as it is needed rather than all at once ahead, and freed pages are not
// kept.
bool entries_limited();
void entries_free(void *p, size_t bytes, size_t used_bytes);
// The whole pages of bytes from .. to-1 of a large array of `bytes` at p
// given back while the rest is still in use: they are never read again, and
// the array is freed with none of its pages kept (told it uses none).
void entries_drop(void *p, size_t bytes, size_t from, size_t to);
void entries_drop_spare();
// An array of `bytes` at p that the process, ending once the run is over,
// never frees: a large one is left as it is, for the system to take back
// with the rest of the process, for unmapping the arrays piece by piece
// while the threads run costs more (1M rows learnt on 15 threads: 2.5 ms of
// 45); a small one is freed, as entries_free would.
void entries_leave(void *p, size_t bytes);
// For a new large array of `bytes` at p that `threads` threads write side by
// side: when it spans fewer large pages than there are threads (and they
// are 4 or more), asks for small pages where it is still untouched. A large
// page, touched first, holds up every thread writing into it while it is
// faulted in, and on a virtual machine one the host took back takes
// milliseconds (1M rows on 15 threads: the learner's codes and plans took
// 4 ms less). Beyond, large pages cost less.
void entries_small_pages(void *p, size_t bytes, int threads);

template <class T>
struct entries {
  T *p = nullptr;
  size_t n = 0, cap = 0;

  entries() = default;
  entries(const entries &o) { *this = o; }
  entries(entries &&o) noexcept : p(o.p), n(o.n), cap(o.cap) { o.p = nullptr, o.n = o.cap = 0; }
  entries &operator=(const entries &o) {
    if (this != &o) {
      resize(o.n);
      if (o.n) memcpy(p, o.p, o.n * sizeof(T));
    }
    return *this;
  }
  entries &operator=(entries &&o) noexcept {
    std::swap(p, o.p);
    std::swap(n, o.n);
    std::swap(cap, o.cap);
    return *this;
  }
  ~entries() { entries_free(p, cap * sizeof(T), n * sizeof(T)); }

  size_t size() const { return n; }
  bool empty() const { return n == 0; }
  T *data() { return p; }
  const T *data() const { return p; }
  T *begin() { return p; }
  T *end() { return p + n; }
  const T *begin() const { return p; }
  const T *end() const { return p + n; }
  T &operator[](size_t i) { return p[i]; }
  const T &operator[](size_t i) const { return p[i]; }

  void reserve(size_t want) {
    if (want <= cap) return;
    p = static_cast<T *>(entries_grow(p, cap * sizeof(T), want * sizeof(T)));
    cap = want;
  }
  bool try_reserve(size_t want) {  // reserve, or false when the memory cannot be had
    if (want <= cap) return true;
    void *q = entries_try_grow(p, cap * sizeof(T), want * sizeof(T));
    if (!q) return false;
    p = static_cast<T *>(q);
    cap = want;
    return true;
  }
  void resize(size_t want) {  // new entries unset; room grows by half at least
    if (want > cap) reserve(want > cap + cap / 2 ? want : cap + cap / 2);
    n = want;
  }
  void clear() { n = 0; }  // the room is kept
  void push_back(T v) {
    if (__builtin_expect(n == cap, 0)) reserve(cap < 1024 ? 1024 : cap * 2);
    p[n++] = v;
  }
  T *append(size_t k) {  // k new entries at the end, unset; room grows as push_back's
    if (__builtin_expect(n + k > cap, 0)) reserve(std::max(n + k, cap < 1024 ? (size_t)1024 : cap * 2));
    T *q = p + n;
    n += k;
    return q;
  }
  void release() {
    entries_free(p, cap * sizeof(T), n * sizeof(T));
    p = nullptr;
    n = cap = 0;
  }
  void leave() {  // release, but the process ends soon: see entries_leave
    entries_leave(p, cap * sizeof(T));
    p = nullptr;
    n = cap = 0;
  }
};
using entries8 = entries<uint8_t>;
using entries16 = entries<uint16_t>;
using entries32 = entries<uint32_t>;
