// The platform's root object, its exception hierarchy and the small arithmetic helpers that the
// encoder and the application expect of the operating system.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/failure.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "GIF records are written as they lie in memory; the host must be little-endian");

// Root of every platform and encoder class that needs a run-time class name.
class TObject {
 public:
  virtual ~TObject() = default;
  // The class name without namespace, as used in the platform's error messages.
  std::string ClassName() const;
};

// Base of every platform exception. One raised with a failure carries it, its text the
// failure's words; one raised with words only carries none (Kind None).
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& Msg) : std::runtime_error(Msg) {}
  explicit Exception(const TFailure& Failure)
      : std::runtime_error(FailureText(Failure)), FFailure(Failure) {}
  std::string Message() const { return what(); }
  const TFailure& Failure() const { return FFailure; }
  // The failure carried, or else one of Kind in the exception's words.
  TFailure FailureOr(TFailureKind Kind) const {
    return FFailure ? FFailure : TFailure{Kind, 0, {}, {}, {}, what()};
  }

 private:
  TFailure FFailure;
};

class EOutOfMemory : public Exception {
  using Exception::Exception;
};
class EInvalidGraphicOperation : public Exception {
  using Exception::Exception;
};
class EInvalidGraphic : public Exception {
  using Exception::Exception;
};
class EListError : public Exception {
  using Exception::Exception;
};
class EConvertError : public Exception {
  using Exception::Exception;
};
class EAbstractError : public Exception {
  using Exception::Exception;
};
class EStreamError : public Exception {
  using Exception::Exception;
};
class EReadError : public EStreamError {
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
  using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
  using EStreamError::EStreamError;
};
class EFOpenError : public EStreamError {
  using EStreamError::EStreamError;
};

// "Abstract Error": raised when an abstract operation of a base class is called.
[[noreturn]] void AbstractError();

// Number * Numerator / Denominator with a 64-bit intermediate, rounded to the nearest integer with
// halves away from zero; -1 when Denominator is 0.
int MulDiv(int Number, int Numerator, int Denominator);

// Asks the allocator to keep freed blocks up to frame size for reuse, rather than handing each
// back to the system and faulting fresh zeroed pages in for the next frame or file, which costs
// more than the work done on them. For programs that convert many frames; call once at start.
void KeepFreedMemoryForReuse();

// printf-style formatting into a std::string.
std::string Format(const char* Fmt, ...) __attribute__((format(printf, 1, 2)));
