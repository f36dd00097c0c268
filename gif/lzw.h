// LZW compression of one frame into a GIF image-data section: the minimum code size byte, the
// variable-width code stream cut into data sub-blocks, and the block terminator. The table
// encoder is here; the coder with choices has a file of its own (gif/lzw_choices.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gif/gif_types.h"
#include "platform/graphics.h"
#include "platform/streams.h"

// Receives the encoder's warnings (the image model wires its own handler here).
using TGIFWarning =
    std::function<void(TObject* Sender, TGIFSeverity Severity, const std::string& Message)>;

// The largest code of Bits bits.
constexpr int32_t CodeLimit(int32_t Bits) {
  return (1 << Bits) - 1;
}

// Codes never exceed 12 bits; 4095 is left unassigned.
constexpr int32_t LargestCode = 4094;

// The code width while FreeEntry is the next code to assign: it grows right after the code
// written while FreeEntry = 2^width, so it is the bit length of FreeEntry - 1 (FreeEntry runs from
// 6 to 4095, the width from 3 to 12).
inline uint32_t CodeWidthFor(uint32_t FreeEntry) {
  return 32 - uint32_t(__builtin_clz(FreeEntry - 1));
}

// A stream adapter over another stream. Every direction raises "Invalid stream operation" until a
// subclass enables it.
class TGIFStream : public TStream {
 public:
  explicit TGIFStream(TStream* Stream) : FStream(Stream) {}
  TGIFStream(const TGIFStream&) = delete;
  TGIFStream& operator=(const TGIFStream&) = delete;

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

  TStream* Stream() const { return FStream; }
  const TGIFWarning& OnWarning() const { return FOnWarning; }
  void SetOnWarning(const TGIFWarning& Value) { FOnWarning = Value; }

  // Passes a warning to OnWarning when one is assigned.
  virtual void Warning(TGIFSeverity Severity, const std::string& Message);

 protected:
  TGIFWarning FOnWarning;
  TStream* FStream;
};

// Packs the bytes written to it into data sub-blocks (a length byte, then 1 to 255 bytes) on the
// underlying stream. Only whole sub-blocks reach that stream; the last, partial one goes out in
// Flush or on destruction. It never writes an empty sub-block.
class TGIFWriter : public TGIFStream {
 public:
  explicit TGIFWriter(TStream* Stream) : TGIFStream(Stream) {}
  // Flushes the pending sub-block. A write error here cannot be reported: call Flush first
  // wherever one must be seen.
  ~TGIFWriter() override;

  int64_t Write(const void* Buffer, int64_t Count) override;
  void WriteByte(uint8_t Value);
  // Writes the pending partial sub-block, if any; raises the stream's write error.
  void Flush();

 private:
  void FlushSubBlock();

  uint8_t FBuffer[256];  // FBuffer[0] is the length byte of the sub-block being filled
  int32_t FBufferCount = 1;
  bool FNeedsFlush = false;
};

// The LZW string table: an open-addressing hash of 8009 slots, each (Key shl 12) or Code, where
// Key = (prefix code shl 8) or pixel, a 20-bit value, and a slot whose key bits are all ones is
// empty. Probing doubles the slot index modulo 8009; that walk has two cycles of 4004 slots, so
// a walk is bounded: a lookup that has seen its whole cycle fails, and an insert into a full
// cycle is dropped (a table entry the encoder can never match, which leaves its output valid).
class THashTable : public TObject {
 public:
  static constexpr int32_t HashSize = 8009;
  static constexpr uint32_t EmptyKey = 0xFFFFF;  // the key bits of an empty slot

  THashTable();
  ~THashTable() override;
  THashTable(const THashTable&) = delete;
  THashTable& operator=(const THashTable&) = delete;

  // Empties every slot.
  void Clear();
  // Adds Key (absent, as the encoder only inserts keys whose lookup has just failed) with Code.
  void Insert(int32_t Key, int16_t Code);
  // The code stored for Key, or -1.
  int32_t Lookup(int32_t Key) const;

  static uint32_t PrimarySlot(uint32_t Key) { return ((Key >> 4) ^ Key) % HashSize; }
  // PrimarySlot of the key of Prefix (0 to 4095) and Pixel, without a division.
  static uint32_t PrimarySlot(uint32_t Prefix, uint32_t Pixel);
  static uint32_t NextSlot(uint32_t Slot) {
    int32_t d = Slot == 0 ? 1 : HashSize - int32_t(Slot);
    int32_t s = int32_t(Slot) - d;
    return uint32_t(s < 0 ? s + HashSize : s);
  }

 private:
  friend class TLZWEncoder;

  // The slot holding Key, or else the first empty slot of its walk, or else nullptr.
  uint32_t* Probe(uint32_t Key) const;

  uint32_t* HashTable;  // HashSize slots
};

// The bit packing and the pixel walk of a GIF image-data encoder. The compression loop
// (EncodePixels) belongs to a subclass.
class TGIFEncoder : public TObject {
 public:
  TGIFEncoder() = default;
  TGIFEncoder(const TGIFEncoder&) = delete;
  TGIFEncoder& operator=(const TGIFEncoder&) = delete;

  // Writes the image-data section of AWidth x AHeight pixels (one colour index per byte, rows back
  // to back) at AStream's position. Raises GIFException "Color not in color table" for a pixel not
  // below AMaxColor; the stream then holds the minimum code size and the sub-blocks made so far.
  void Compress(TStream& AStream, uint8_t ABitsPerPixel, int32_t AWidth, int32_t AHeight,
                bool AInterlace, const uint8_t* AData, int32_t AMaxColor);

  const TGIFWarning& OnWarning() const { return FOnWarning; }
  void SetOnWarning(const TGIFWarning& Value) { FOnWarning = Value; }

 protected:
  // Appends one code at the current width, least significant bit first. The end-of-information
  // code also flushes the last partial byte.
  virtual void PutCode(int32_t Code);
  virtual void EmitClear();
  // Abstract: raises EAbstractError here.
  virtual void EncodePixels();

  // The first row of the interlace pass after the current row, or nullptr at the end of the walk.
  const uint8_t* NextRow();

  TGIFWarning FOnWarning;
  int32_t MaxColor = 0;
  uint8_t BitsPerPixel = 0;
  TStream* Stream = nullptr;
  int32_t Width = 0, Height = 0;
  bool Interlace = false;
  const uint8_t* Data = nullptr;
  TGIFWriter* GIFStream = nullptr;
  uint32_t OutputBucket = 0;
  int32_t OutputBits = 0;
  bool ClearFlag = false;
  int32_t BitsPerCode = 0;
  int32_t InitialBitsPerCode = 0;
  int16_t MaxCode = 0;
  int16_t ClearCode = 0;
  int16_t EOFCode = 0;
  int16_t BaseCode = 0;
  const uint8_t* Pixel = nullptr;
  int64_t cX = 0;  // pixels left in the current run; 64-bit, as Width x Height may exceed 2^31
  int32_t Y = 0;
  int32_t Pass = 0;
};

// The GIF LZW encoder: codes of at most 12 bits, a clear code at the start of every code stream
// and again at the first unmatched string after code 4094 has been assigned.
class TLZWEncoder : public TGIFEncoder {
 protected:
  void PutCode(int32_t Code) override;
  void EmitClear() override;
  void EncodePixels() override;

 private:
  template <bool CheckColors>
  void EncodeRuns(uint32_t ColorLimit);

  int16_t Prefix = 0;
  int16_t FreeEntry = 0;
  THashTable* HashTable = nullptr;  // lives for one EncodePixels call
};

// Decodes an image-data section as TGIFEncoder::Compress writes it (the minimum code size byte,
// the sub-blocks, the block terminator) into Count pixel bytes, in the order they were coded
// (for an interlaced image: pass by pass). False when the section is not such a section or does
// not hold exactly Count pixels. The decoder is the reader's (platform/lzw_decoder.h) with its
// strict finish.
bool DecodeImageData(const uint8_t* Section, size_t Size, uint8_t* Pixels, size_t Count);
