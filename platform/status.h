// What a call of the decoder left: the statuses of the imaging library the window's code expects
// (TGPImage, imaging.h), which the GIF reader reports too.
#pragma once

#include <string>

#include "platform/failure.h"

// Statuses, numbered as the imaging library numbers them.
enum TStatus {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  OutOfMemory = 3,
  ObjectBusy = 4,
  InsufficientBuffer = 5,
  NotImplemented = 6,
  Win32Error = 7,
  WrongState = 8,
  Aborted = 9,
  FileNotFound = 10,
  ValueOverflow = 11,
  AccessDenied = 12,
  UnknownImageFormat = 13,
};

// The failure a status stands for (none for Ok), with the system's error and the cause.
inline TFailure FailureOfStatus(TStatus Status, int Errno, const std::string& Cause) {
  if (Status == Ok) return {};
  TFailure failure;
  switch (Status) {
    case UnknownImageFormat:
      failure.Kind = TFailureKind::NotGif;
      break;
    case OutOfMemory:
      failure.Kind = TFailureKind::Memory;
      break;
    case ValueOverflow:
      failure.Kind = TFailureKind::WorkLimit;
      break;
    case FileNotFound:
    case AccessDenied:
    case Win32Error:
      failure.Kind = TFailureKind::Unreadable;
      break;
    default:
      failure.Kind = TFailureKind::Damaged;
  }
  failure.Errno = Errno;
  failure.Cause = Cause;
  return failure;
}
