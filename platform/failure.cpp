/*
 * Builds an output failure, filling an empty cause with strerror's words for Errno, and words any
 * failure as an optional "FILE: " prefix, an output sentence when Output is set, then the cause.
 */
#include "platform/failure.h"

#include <cstring>

TFailure OutputFailure(const std::string& Output, const std::string& Action, int Errno,
                       const std::string& Cause) {
  return TFailure{TFailureKind::Output,
                  Errno,
                  {},
                  Output,
                  Action,
                  Cause.empty() ? std::strerror(Errno) : Cause};
}

std::string FailureText(const TFailure& Failure) {
  std::string text = Failure.File.empty() ? "" : Failure.File + ": ";
  // For example, File "a.gif", Output "b.gif", Action "write" and Cause "disk full" give: a.gif:
  // Cannot write file "b.gif". disk full
  if (!Failure.Output.empty())
    text += "Cannot " + Failure.Action + " file \"" + Failure.Output + "\". ";
  return text + Failure.Cause;
}
