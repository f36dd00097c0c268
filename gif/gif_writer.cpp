// Writing the model out as a GIF stream: signature, logical screen, global colour table, then per
// frame its extensions, image descriptor, local colour table and LZW image data, then the trailer.
//
// Every write goes through the stream's write-all operation, so a stream that takes fewer bytes
// than offered (a full disk) fails the save instead of leaving a truncated file that looks saved.
#include <cstring>
#include <vector>

#include "gif/gif_model.h"
#include "gif/lzw.h"

namespace {

const char* const kSaving = "Saving";

// Version texts indexed by TGIFVersion; gvUnknown has none.
constexpr char kVersionText[3][3] = {{0, 0, 0}, {'8', '7', 'a'}, {'8', '9', 'a'}};

void WriteByte(TStream& Stream, uint8_t Value) {
  Stream.WriteBuffer(&Value, 1);
}

// Gathers the many small writes of a save (records, single bytes, 256-byte sub-blocks) into large
// ones, so that an unbuffered file stream sees a few system calls instead of thousands. The
// target's own write error comes out of Flush. Nothing seeks during a save.
class TWriteBuffer : public TStream {
 public:
  explicit TWriteBuffer(TStream& Target) : FTarget(Target) { FBuffer.reserve(kCapacity); }

  int64_t Write(const void* Buffer, int64_t Count) override {
    if (Count <= 0) return 0;
    if (FBuffer.size() + size_t(Count) > kCapacity) Flush();
    const auto* bytes = static_cast<const uint8_t*>(Buffer);
    FBuffer.insert(FBuffer.end(), bytes, bytes + Count);
    return Count;
  }

  void Flush() {
    if (FBuffer.empty()) return;
    // Emptied first, so that a failed flush is not written again by a later one.
    std::vector<uint8_t> pending;
    pending.swap(FBuffer);
    FBuffer.reserve(kCapacity);
    FTarget.WriteBuffer(pending.data(), int64_t(pending.size()));
  }

 private:
  static constexpr size_t kCapacity = 64 * 1024;
  TStream& FTarget;
  std::vector<uint8_t> FBuffer;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The image

void TGIFImage::SaveToStream(TStream& Stream) {
  const TRect none{};
  Progress(this, psStarting, 0, false, none, kSaving);
  TWriteBuffer buffer(Stream);
  try {
    FHeader->SaveToStream(buffer);
    FImages->SaveToStream(buffer);
    TGIFTrailer trailer(this);
    trailer.SaveToStream(buffer);
    buffer.Flush();
    SetModified(false);
  } catch (...) {
    // What was made before the failure still reaches the stream; the first error is the one
    // reported.
    try {
      buffer.Flush();
    } catch (const EStreamError&) {
    }
    Progress(this, psEnding, 0, true, none, kSaving);
    throw;
  }
  Progress(this, psEnding, 100, true, none, kSaving);
}

void TGIFHeader::SaveToStream(TStream& Stream) {
  // Only the frames decide the version; an image without frames has none.
  SaveToStream(Stream, FImage->Version());
}

void TGIFHeader::SaveToStream(TStream& Stream, TGIFVersion AVersion) {
  if (AVersion == gvUnknown) throw GIFException("Cannot save empty GIF");
  Prepare();
  uint8_t signature[6] = {'G', 'I', 'F'};
  std::memcpy(signature + 3, kVersionText[AVersion], 3);
  Stream.WriteBuffer(signature, sizeof signature);
  Stream.WriteBuffer(&FLogicalScreenDescriptor, sizeof FLogicalScreenDescriptor);
  if (FLogicalScreenDescriptor.PackedFields & 0x80) FColorMap->SaveToStream(Stream);
}

void TGIFList::SaveToStream(TStream& Stream) {
  for (int i = 0; i < Count(); ++i) Items(i)->SaveToStream(Stream);
}

void TGIFImageList::SaveToStream(TStream& Stream) {
  const int count = Count();
  for (int i = 0; i < count; ++i) {
    Frames(i)->SaveToStream(Stream);
    FImage->Progress(this, psRunning, uint8_t(MulDiv(i + 1, 100, count)), false, TRect{}, kSaving);
  }
}

void TGIFTrailer::SaveToStream(TStream& Stream) {
  WriteByte(Stream, kGIFTrailer);
}

// ---------------------------------------------------------------------------------------------
// Frames and colour tables

void TGIFFrame::SaveToStream(TStream& Stream) {
  // The descriptor is writable on its own: pixels that no longer cover it must not be read past.
  if (!Empty() && DataSize() < int64_t(Width()) * Height())
    throw GIFException(Format("Frame has %lld bytes of pixel data for a %d x %d image",
                              static_cast<long long>(DataSize()), Width(), Height()));

  if (Empty()) {
    FExtensions->SaveToStream(Stream);  // its extensions only; no image block
    return;
  }
  SaveRecordsToStream(Stream);

  int bits, maxColor;
  CodeParameters(bits, maxColor);
  // A dormant frame's pixels, compressed for what still holds, are written as they are.
  if (Compressed() && FCompressed.Bits == bits && FCompressed.MaxColor == maxColor &&
      FCompressed.Width == Width() && FCompressed.Height == Height() &&
      FCompressed.Interlaced == Interlaced()) {
    Stream.WriteBuffer(FCompressed.Bytes.data(), int64_t(FCompressed.Bytes.size()));
    return;
  }

  TLZWEncoder encoder;
  TGIFImage* image = FImage;
  encoder.SetOnWarning([image](TObject* Sender, TGIFSeverity Severity, const std::string& Msg) {
    image->Warning(Sender, Severity, Msg);
  });
  encoder.Compress(Stream, uint8_t(bits), Width(), Height(), Interlaced(), Data(), maxColor);
}

void TGIFFrame::SaveRecordsToStream(TStream& Stream) {
  FExtensions->SaveToStream(Stream);
  Prepare();
  Stream.WriteBuffer(&FImageDescriptor, sizeof FImageDescriptor);
  FColorMap->SaveToStream(Stream);
}

void TGIFColorMap::SaveToStream(TStream& Stream) {
  if (FCount == 0) return;
  // Padded with black to the size the descriptors announce, and written in one piece.
  std::vector<TGIFColor> table(size_t(1) << BitsPerPixel(), TGIFColor{0, 0, 0});
  std::memcpy(table.data(), FColorMap.data(), size_t(FCount) * sizeof(TGIFColor));
  Stream.WriteBuffer(table.data(), int64_t(table.size() * sizeof(TGIFColor)));
}

// ---------------------------------------------------------------------------------------------
// Extensions

void TGIFExtension::SaveToStream(TStream& Stream) {
  const uint8_t start[2] = {0x21, ExtensionType()};
  Stream.WriteBuffer(start, sizeof start);
}

void TGIFGraphicControlExtension::SaveToStream(TStream& Stream) {
  TGIFExtension::SaveToStream(Stream);
  Stream.WriteBuffer(&FGCExtension, sizeof FGCExtension);
}

void TGIFApplicationExtension::SaveToStream(TStream& Stream) {
  TGIFExtension::SaveToStream(Stream);
  WriteByte(Stream, uint8_t(sizeof FIdent));
  Stream.WriteBuffer(&FIdent, sizeof FIdent);
  SaveSubBlocks(Stream);
}

void TGIFAppExtNSLoop::SaveSubBlocks(TStream& Stream) {
  // Sub-block 1: the loop count; sub-block 2 (only when set): the buffer size; then the terminator.
  uint8_t blocks[13];
  size_t n = 0;
  blocks[n++] = 3;
  blocks[n++] = 1;
  std::memcpy(blocks + n, &FLoops, sizeof FLoops);
  n += sizeof FLoops;
  if (FBufferSize != 0) {
    blocks[n++] = 5;
    blocks[n++] = 2;
    std::memcpy(blocks + n, &FBufferSize, sizeof FBufferSize);
    n += sizeof FBufferSize;
  }
  blocks[n++] = 0;
  Stream.WriteBuffer(blocks, int64_t(n));
}
