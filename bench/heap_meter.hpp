// Whole-process heap accounting for a benchmark binary: the C allocator is
// interposed and its live bytes tracked with their peak, so C++, SQLite,
// hiredis and the HTTP library are counted alike. Include in one source of
// the binary only.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace qvn::bench::heap {
inline std::atomic<long long> live{0};
inline std::atomic<long long> peak{0};
inline void note(long long delta) {
  long long now = live.fetch_add(delta, std::memory_order_relaxed) + delta;
  long long top = peak.load(std::memory_order_relaxed);
  while (now > top && !peak.compare_exchange_weak(top, now, std::memory_order_relaxed)) {
  }
}
inline long long usable(void* p) { return static_cast<long long>(malloc_usable_size(p)); }

// Live bytes above the start of `f`: at their peak, and still held after.
struct Use {
  long long peak = 0, held = 0;
};
template <class F>
Use use_of(F&& f) {
  const long long base = live.load();
  peak.store(base);
  f();
  return {peak.load() - base, live.load() - base};
}
}  // namespace qvn::bench::heap

extern "C" {
void* __libc_malloc(std::size_t);
void __libc_free(void*);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t n) {
  void* p = __libc_malloc(n);
  if (p) qvn::bench::heap::note(qvn::bench::heap::usable(p));
  return p;
}
void free(void* p) {
  if (!p) return;
  qvn::bench::heap::note(-qvn::bench::heap::usable(p));
  __libc_free(p);
}
void* calloc(std::size_t n, std::size_t size) {
  void* p = __libc_calloc(n, size);
  if (p) qvn::bench::heap::note(qvn::bench::heap::usable(p));
  return p;
}
void* realloc(void* p, std::size_t n) {
  const long long before = p ? qvn::bench::heap::usable(p) : 0;
  void* q = __libc_realloc(p, n);
  if (q) {
    qvn::bench::heap::note(qvn::bench::heap::usable(q) - before);
  } else if (p && n == 0) {
    qvn::bench::heap::note(-before);  // freed
  }
  return q;
}
void* memalign(std::size_t alignment, std::size_t n) {
  void* p = __libc_memalign(alignment, n);
  if (p) qvn::bench::heap::note(qvn::bench::heap::usable(p));
  return p;
}
void* aligned_alloc(std::size_t alignment, std::size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  void* p = memalign(alignment, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}
