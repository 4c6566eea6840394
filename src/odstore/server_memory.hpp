// Where the object library takes its memory: the server's allocator inside the server, so that
// its memory figures and `maxmemory` count the objects and the key registry; the C library's
// where no allocator is set (tools and tests that use objects outside a server).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace odstore {

struct ServerMemory {
  void* (*alloc)(std::size_t) = nullptr;
  void* (*realloc)(void*, std::size_t) = nullptr;
  void (*free)(void*) = nullptr;

  // Throws std::bad_alloc when refused.
  void* allocate(std::size_t size) const {
    void* p = alloc ? alloc(size) : std::malloc(size);
    if (!p) throw std::bad_alloc();
    return p;
  }
  // Null when refused; `p` then stays as it was.
  void* reallocate(void* p, std::size_t size) const noexcept {
    return alloc ? realloc(p, size) : std::realloc(p, size);
  }
  void deallocate(void* p) const noexcept {
    if (alloc)
      free(p);
    else
      std::free(p);
  }
};

// A standard allocator over a ServerMemory that outlives it.
template <class T>
struct ServerMemoryAllocator {
  using value_type = T;
  explicit ServerMemoryAllocator(const ServerMemory* memory) noexcept : memory(memory) {}
  template <class U>
  ServerMemoryAllocator(const ServerMemoryAllocator<U>& other) noexcept : memory(other.memory) {}
  T* allocate(std::size_t n) { return static_cast<T*>(memory->allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { memory->deallocate(p); }
  friend bool operator==(const ServerMemoryAllocator& a, const ServerMemoryAllocator& b) noexcept {
    return a.memory == b.memory;
  }
  const ServerMemory* memory;
};

}  // namespace odstore
