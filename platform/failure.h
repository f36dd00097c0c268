// One failure, made where it happens and carried unchanged to the front end that words it: what
// kind it is, the system's error where there is one, the files it concerns and the cause's words.
// Decisions read its fields, never its text.
#pragma once

#include <cerrno>
#include <string>

// The kinds front ends tell apart. The page's worker knows them by number (kestrine_failure):
// keep the order.
enum class TFailureKind {
  None,
  NotGif,      // the source does not start with a GIF signature (or is empty)
  Damaged,     // a GIF that cannot be decoded, or another failure of the conversion
  Memory,      // beyond the memory budget, or the system's memory ran out (Errno ENOMEM)
  WorkLimit,   // its frames pass the work limit
  Unreadable,  // missing, a folder or device, no permission, a read error
  Output,      // the output could not be written
  StillImage,  // a picture of one frame in a format that also holds animations (PNG, WebP)
};

struct TFailure {
  TFailureKind Kind = TFailureKind::None;
  int Errno = 0;       // the system's error (errno), 0 where there is none
  std::string File;    // the source the failure befell; empty until the reversal names it
  std::string Output;  // the file that could not be written, when it is about one
  std::string Action;  // what could not be done to Output: "create", "write", "replace"
  std::string Cause;   // the cause in words, naming neither file

  explicit operator bool() const { return Kind != TFailureKind::None; }
  // The budget had no room: with the budget to itself (other files done) the file may convert.
  bool OutOfBudget() const { return Kind == TFailureKind::Memory && Errno == 0; }
  // No file descriptor was left: the file may convert once other files give theirs back.
  bool OutOfDescriptors() const { return Errno == EMFILE || Errno == ENFILE; }
};

// A failure of Output: Action could not be done to it, for Cause (the system's words for Errno
// unless given).
TFailure OutputFailure(const std::string& Output, const std::string& Action, int Errno,
                       const std::string& Cause = {});

// The engine's words: "FILE: " when File is set, then for an output 'Cannot ACTION file "OUTPUT".
// CAUSE', else CAUSE.
std::string FailureText(const TFailure& Failure);
