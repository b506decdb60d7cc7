// Large arrays: mapped by themselves, grown by moving their pages, and
// their freed pages kept for the next ones.
#include "entries.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include <sys/resource.h>
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "strcmpl.h"

bool entries_limited() {
  static const bool limited = [] {
    struct rlimit as;
    return !(getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur == RLIM_INFINITY);
  }();
  return limited;
}

#if defined(__linux__)
// A mapping is a whole number of large pages (2 MB): the kernel then aligns
// it to them and may back all of it with large pages, each of which costs
// far less to fault in than its small pages would.
static size_t mapped_size(size_t bytes) {
  return (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
}

// The in-use parts of large arrays freed, whole large pages each, the last
// freed last: a new array's mapping takes them over first (mremap moves the
// pages, already faulted in, without copying them), for on a virtual
// machine a fresh large page can cost milliseconds to touch while every
// thread writing into it waits. They are the allocator's, not a run's: the
// arrays that give them up and those that take them over are made apart
// (the readers' columns, the learner's codes) and name no owner.
struct spare_pages {
  char *p;
  size_t bytes;
};
static std::mutex spare_lock;
static std::vector<spare_pages> spare;

// Whether freed pages are kept: not under a limit on the address space,
// which the spare pages and a new mapping beside them might overrun where
// the freed mapping given back first would not.
static bool keeps_spare() { return !entries_limited(); }

// Moves spare pages to the start of the fresh mapping q of `bytes`, as many
// as there are and it holds.
static void take_spare(char *q, size_t bytes) {
  std::lock_guard<std::mutex> hold(spare_lock);
  size_t at = 0;
  while (at < bytes && !spare.empty()) {
    spare_pages &s = spare.back();
    const size_t take = std::min(s.bytes, bytes - at);
    if (mremap(s.p, take, take, MREMAP_MAYMOVE | MREMAP_FIXED, q + at) == MAP_FAILED) return;  // the rest stays fresh
    s.p += take;
    s.bytes -= take;
    if (s.bytes == 0) spare.pop_back();
    at += take;
  }
}
#endif

void *entries_grow(void *p, size_t old_bytes, size_t new_bytes) {
  void *q = entries_try_grow(p, old_bytes, new_bytes);
  if (!q) out_of_memory();
  return q;
}

void *entries_try_grow(void *p, size_t old_bytes, size_t new_bytes) {
#if defined(__linux__)
  if (new_bytes >= ENTRIES_MAPPED_BYTES) {
    const size_t size = mapped_size(new_bytes);
    if (p && old_bytes >= ENTRIES_MAPPED_BYTES) {
      void *q = mremap(p, mapped_size(old_bytes), size, MREMAP_MAYMOVE);
      if (q != MAP_FAILED) {
#if defined(MADV_HUGEPAGE)
        madvise(q, size, MADV_HUGEPAGE);  // only a hint
#endif
        return q;
      }
      // Room made of spare pages may be several mappings to the system,
      // which mremap does not move as one: it is copied instead.
    }
    void *q = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (q == MAP_FAILED) return nullptr;
#if defined(MADV_HUGEPAGE)
    madvise(q, size, MADV_HUGEPAGE);  // only a hint; before the spare pages join
#endif
    take_spare(static_cast<char *>(q), size);
    if (p) {
      memcpy(q, p, old_bytes);
      if (old_bytes >= ENTRIES_MAPPED_BYTES)
        munmap(p, mapped_size(old_bytes));
      else
        free(p);
    }
    return q;
  }
#else
  (void)old_bytes;
#endif
  return realloc(p, new_bytes);
}

void entries_leave(void *p, size_t bytes) {
#if defined(__linux__)
  if (bytes >= ENTRIES_MAPPED_BYTES) return;
#else
  (void)bytes;
#endif
  free(p);
}

void entries_free(void *p, size_t bytes, size_t used_bytes) {
  if (!p) return;
#if defined(__linux__)
  if (bytes >= ENTRIES_MAPPED_BYTES) {
    // The pages in use are kept; the rest of the mapping holds none.
    char *q = static_cast<char *>(p);
    const size_t all = mapped_size(bytes), keep = keeps_spare() ? std::min(all, mapped_size(used_bytes)) : 0;
    if (keep < all) munmap(q + keep, all - keep);
    if (keep > 0) {
      std::lock_guard<std::mutex> hold(spare_lock);
      spare.push_back(spare_pages{q, keep});
    }
    return;
  }
#else
  (void)bytes;
  (void)used_bytes;
#endif
  free(p);
}

void entries_drop(void *p, size_t bytes, size_t from, size_t to) {
#if defined(__linux__)
  static const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  if (!p || bytes < ENTRIES_MAPPED_BYTES) return;
  from = (from + page - 1) / page * page;
  to = to / page * page;
  if (from < to) munmap(static_cast<char *>(p) + from, to - from);
#else
  (void)p;
  (void)bytes;
  (void)from;
  (void)to;
#endif
}

void entries_small_pages(void *p, size_t bytes, int threads) {
#if defined(__linux__) && defined(MADV_NOHUGEPAGE)
  if (p && bytes >= ENTRIES_MAPPED_BYTES && threads >= 4 && bytes < (size_t)threads * HUGE_PAGE_BYTES)
    madvise(p, mapped_size(bytes), MADV_NOHUGEPAGE);  // only a hint
#else
  (void)p;
  (void)bytes;
  (void)threads;
#endif
}

void entries_drop_spare() {
#if defined(__linux__)
  std::lock_guard<std::mutex> hold(spare_lock);
  for (const spare_pages &s : spare) munmap(s.p, s.bytes);
  std::vector<spare_pages>().swap(spare);
#endif
}
