// The encoder list of the imaging library the window's code expects (imaging.h): the class
// identifiers, the one encoder (PNG) a frame can be saved with, and the checks a save makes. The
// reversal's scratch PNG keeps to them as the decoder's own save does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"

struct TGUID {
  uint32_t D1;
  uint16_t D2;
  uint16_t D3;
  uint8_t D4[8];
  bool operator==(const TGUID&) const = default;
};

// Our PNG encoder's class identifier: {A81F6C52-3E0B-4D6A-9C15-5B7E2D40F1C3}.
constexpr TGUID KestrinePngEncoderClsid = {
    0xA81F6C52, 0x3E0B, 0x4D6A, {0x9C, 0x15, 0x5B, 0x7E, 0x2D, 0x40, 0xF1, 0xC3}};
// The PNG file format identifier of the encoder list.
constexpr TGUID ImageFormatPNG = {
    0xB96B3CAF, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};

// One entry of the encoder list.
struct TImageCodecInfo {
  TGUID Clsid;
  TGUID FormatID;
  std::string CodecName;
  std::string FormatDescription;
  std::string FilenameExtension;
  std::string MimeType;
};

// The encoders the decoder can save with (only PNG).
std::vector<TImageCodecInfo> GetImageEncoders();

// Finds the encoder for a MIME type (exact, case counts) and copies its class identifier into
// EncoderClsid; returns false and leaves EncoderClsid alone when there is none.
bool LookupEncoderClsid(const std::string& MimeType, TGUID& EncoderClsid);

// The checks a save makes of the frame it writes: an encoder of that class identifier, and a frame
// selected (Bits not null). Ok, or the status with Cause.
TStatus CheckFrameSave(const TGUID& EncoderClsid, const uint8_t* Bits, std::string& Cause);
