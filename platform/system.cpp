/*
 * Runtime helpers: bare class names from type information, the abstract-method error, rounded
 * integer scaling, printf-style formatting into a string, and allocator tuning under glibc.
 */
#include "platform/system.h"

#include <cxxabi.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

std::string TObject::ClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  // The demangled name keeps its namespaces; only the part after the last "::" is returned.
  if (auto pos = name.rfind("::"); pos != std::string::npos) name.erase(0, pos + 2);
  return name;
}

void AbstractError() {
  throw EAbstractError("Abstract Error");
}

int MulDiv(int Number, int Numerator, int Denominator) {
  // A zero denominator returns -1 instead of dividing.
  if (Denominator == 0) return -1;
  int64_t product = int64_t(Number) * Numerator;
  bool negative = (product < 0) != (Denominator < 0);
  uint64_t a = product < 0 ? uint64_t(-product) : uint64_t(product);
  uint64_t d = Denominator < 0 ? uint64_t(-int64_t(Denominator)) : uint64_t(Denominator);
  // Adding half the divisor rounds the magnitude; MulDiv(5, 1, 2) gives (5 + 1) / 2 = 3, and
  // MulDiv(-5, 1, 2) gives -3.
  uint64_t q = (a + d / 2) / d;  // halves away from zero
  int64_t r = negative ? -int64_t(q) : int64_t(q);
  return static_cast<int>(r);
}

std::string Format(const char* Fmt, ...) {
  va_list args;
  va_start(args, Fmt);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures, and it uses a copy because it consumes the argument list. The
  // second pass writes into a string of exactly that length, whose terminator slot takes
  // vsnprintf's null. A negative count gives an empty string.
  int n = std::vsnprintf(nullptr, 0, Fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, Fmt, args);
  va_end(args);
  return out;
}

void KeepFreedMemoryForReuse() {
#if defined(__GLIBC__)
  // Blocks below 32 MiB come from the heap and go back to it; the top of a heap is returned to
  // the system only beyond 128 MiB free.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
}
