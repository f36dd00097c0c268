/*
 * Publishes a one-entry encoder list (PNG) and checks against it: which class identifier serves a
 * MIME type, and whether a frame save may go ahead.
 */
#include "platform/image_encoders.h"

std::vector<TImageCodecInfo> GetImageEncoders() {
  return {TImageCodecInfo{KestrinePngEncoderClsid, ImageFormatPNG, "Kestrine PNG Codec", "PNG",
                          "*.PNG", "image/png"}};
}

bool LookupEncoderClsid(const std::string& MimeType, TGUID& EncoderClsid) {
  bool found = false;
  for (const TImageCodecInfo& codec : GetImageEncoders()) {
    if (codec.MimeType == MimeType) {
      EncoderClsid = codec.Clsid;  // a later match wins
      found = true;
    }
  }
  return found;
}

TStatus CheckFrameSave(const TGUID& EncoderClsid, const uint8_t* Bits, std::string& Cause) {
  // The identifier is checked before the frame, so an unknown encoder reports InvalidParameter
  // even when no frame is selected.
  if (!(EncoderClsid == KestrinePngEncoderClsid)) {
    Cause = "no image encoder has that class identifier";
    return InvalidParameter;
  }
  if (!Bits) {
    Cause = "no frame is selected";
    return WrongState;
  }
  return Ok;
}
