// Allocation that never returns failure. When memory runs out the process
// ends with the out-of-memory report and the failure status (support.h),
// so callers never test for a null result.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "support/support.h"

extern char** environ;

namespace hdrmend {

void run_context::exit_with_failure() const { std::exit(failure_status_); }

void report_out_of_memory(std::size_t size) {
  // The figure is the distance from the start of the data segment (where
  // environ lives) to the current program break: roughly what the heap
  // holds. It is a hint for the user, not an exact count.
  auto brk = reinterpret_cast<std::uintptr_t>(sbrk(0));
  auto base = reinterpret_cast<std::uintptr_t>(&environ);
  unsigned long total = static_cast<unsigned long>(brk - base);
  std::fprintf(stderr, "\nout of memory allocating %lu bytes after a total of %lu bytes\n",
               static_cast<unsigned long>(size), total);
  const run_context* run = run_context::process_run_;
  std::exit(run != nullptr ? run->failure_status() : 1);
}

void* alloc_or_die(std::size_t size) {
  if (size == 0) size = 1;
  void* block = std::malloc(size);
  if (block == nullptr) report_out_of_memory(size);
  return block;
}

void* realloc_or_die(void* block, std::size_t size) {
  if (size == 0) size = 1;
  void* result = block == nullptr ? std::malloc(size) : std::realloc(block, size);
  if (result == nullptr) report_out_of_memory(size);
  return result;
}

char* strdup_or_die(const char* text) {
  std::size_t length = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(alloc_or_die(length));
  std::memcpy(copy, text, length);
  return copy;
}

c_string alloc_or_report(std::size_t size, lazy_message message) {
  c_string block(static_cast<char*>(std::malloc(size == 0 ? 1 : size)));
  if (!block) error("%s", message());
  return block;
}

}  // namespace hdrmend

// The C++ allocations go through the same routine, so that running out of
// memory anywhere ends the process with the same report and the real size.
void* operator new(std::size_t size) { return hdrmend::alloc_or_die(size); }
void* operator new[](std::size_t size) { return hdrmend::alloc_or_die(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return hdrmend::alloc_or_die(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return hdrmend::alloc_or_die(size); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
