// Linked into every program of a QUORVEL_SANITIZE build (CMakeLists.txt).
// The library turns an allocation that fails into an error, and its tests
// ask for more memory than there is on purpose; ASan's own operator new ends
// the process when its allocator returns nothing, whatever
// allocator_may_return_null says. These throwing forms take the memory from
// ASan's nothrow forms (which return null under allocator_may_return_null=1)
// and throw std::bad_alloc as the standard library's do. The memory is ASan's
// as before, recorded as made by new, so that its checks (mismatched delete
// included) keep working.
#include <sanitizer/lsan_interface.h>

#include <new>

// Defined where ONNX Runtime is linked (tests/sanitize/ort_env.cpp): whether
// an operator new called from `caller` makes an object of ONNX Runtime's
// own that it leaks, which the leak check then leaves alone.
extern "C" __attribute__((weak)) bool quorvel_sanitize_ort_leak_site(void* caller);

namespace {

template <typename Allocate>
void* allocate(Allocate&& nothrow_new) {
  for (;;) {
    if (void* p = nothrow_new()) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = allocate([n] { return ::operator new(n, std::nothrow); });
  if (quorvel_sanitize_ort_leak_site != nullptr && quorvel_sanitize_ort_leak_site(__builtin_return_address(0)))
    __lsan_ignore_object(p);
  return p;
}
void* operator new[](std::size_t n) {
  return allocate([n] { return ::operator new[](n, std::nothrow); });
}
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate([n, a] { return ::operator new(n, a, std::nothrow); });
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate([n, a] { return ::operator new[](n, a, std::nothrow); });
}
