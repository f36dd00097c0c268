#include "gif/lzw.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace {

const char* const InvalidStreamOperation = "Invalid stream operation";
const char* const ColorNotInColorTable = "Color not in color table";

// Codes never exceed 12 bits; 4095 is left unassigned.
constexpr int32_t LargestCode = 4094;

// For Key = Prefix shl 8 or Pixel, (Key shr 4) xor Key splits into the bit-disjoint parts
// (Prefix xor (Prefix shr 4)) shl 8, a multiple of 256, and a byte of the low prefix bits and the
// pixel. The first part's remainder depends on the prefix alone and comes from this table.
constexpr std::array<uint16_t, 4096> MakeSlotBase() {
  std::array<uint16_t, 4096> t{};
  for (uint32_t p = 0; p < 4096; ++p)
    t[p] = uint16_t(((p ^ (p >> 4)) << 8) % uint32_t(THashTable::HashSize));
  return t;
}
constexpr std::array<uint16_t, 4096> SlotBase = MakeSlotBase();

}  // namespace

// ---------------------------------------------------------------------------------------------
// TGIFStream

int64_t TGIFStream::Read(void*, int64_t) {
  throw GIFException(InvalidStreamOperation);
}
int64_t TGIFStream::Write(const void*, int64_t) {
  throw GIFException(InvalidStreamOperation);
}
int64_t TGIFStream::Seek(int64_t, TSeekOrigin) {
  throw GIFException(InvalidStreamOperation);
}

void TGIFStream::Warning(TGIFSeverity Severity, const std::string& Message) {
  if (FOnWarning) FOnWarning(this, Severity, Message);
}

// ---------------------------------------------------------------------------------------------
// TGIFWriter

TGIFWriter::~TGIFWriter() {
  try {
    Flush();
  } catch (...) {
    // Destruction runs while another error leaves the encoder; that error is the one to report.
  }
}

int64_t TGIFWriter::Write(const void* Buffer, int64_t Count) {
  FNeedsFlush = true;
  auto* src = static_cast<const uint8_t*>(Buffer);
  int64_t left = Count;
  while (left > 0) {
    int32_t n = int32_t(std::min<int64_t>(left, 256 - FBufferCount));
    std::memcpy(FBuffer + FBufferCount, src, size_t(n));
    FBufferCount += n;
    src += n;
    left -= n;
    if (FBufferCount == 256) FlushSubBlock();
  }
  return Count;
}

void TGIFWriter::WriteByte(uint8_t Value) {
  Write(&Value, 1);
}

void TGIFWriter::Flush() {
  if (FNeedsFlush && FBufferCount > 1) FlushSubBlock();
}

void TGIFWriter::FlushSubBlock() {
  int32_t n = FBufferCount;
  FBuffer[0] = uint8_t(n - 1);
  // Emptied first: after a failed write the block is not attempted a second time.
  FBufferCount = 1;
  FStream->WriteBuffer(FBuffer, n);
}

// ---------------------------------------------------------------------------------------------
// THashTable

THashTable::THashTable() {
  try {
    HashTable = new uint32_t[HashSize];
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory("Not enough storage is available to process this command");
  }
  Clear();
}

THashTable::~THashTable() {
  delete[] HashTable;
}

uint32_t THashTable::PrimarySlot(uint32_t Prefix, uint32_t Pixel) {
  uint32_t s = SlotBase[Prefix] + (((Prefix & 0xF) << 4) ^ Pixel ^ (Pixel >> 4));
  return s >= uint32_t(HashSize) ? s - uint32_t(HashSize) : s;
}

void THashTable::Clear() {
  std::memset(HashTable, 0xFF, sizeof(uint32_t) * HashSize);
}

uint32_t* THashTable::Probe(uint32_t Key) const {
  uint32_t s = PrimarySlot(Key);
  // A walk visits at most one cycle of slots (plus slot 0, which leads into one).
  for (int32_t n = 0; n < HashSize; ++n) {
    uint32_t v = HashTable[s];
    if ((v >> 12) == Key || (v >> 12) == EmptyKey) return &HashTable[s];
    s = NextSlot(s);
  }
  return nullptr;
}

void THashTable::Insert(int32_t Key, int16_t Code) {
  uint32_t* slot = Probe(uint32_t(Key));
  if (slot && (*slot >> 12) == EmptyKey) *slot = (uint32_t(Key) << 12) | (uint32_t(Code) & 0xFFF);
}

int32_t THashTable::Lookup(int32_t Key) const {
  uint32_t* slot = Probe(uint32_t(Key));
  if (!slot || (*slot >> 12) != uint32_t(Key)) return -1;
  return int32_t(*slot & 0xFFF);
}

// ---------------------------------------------------------------------------------------------
// TGIFEncoder

void TGIFEncoder::Compress(TStream& AStream, uint8_t ABitsPerPixel, int32_t AWidth, int32_t AHeight,
                           bool AInterlace, const uint8_t* AData, int32_t AMaxColor) {
  MaxColor = AMaxColor;
  // GIF needs at least 2; pixels are bytes, so more than 8 never helps and would overflow codes.
  BitsPerPixel = std::clamp<uint8_t>(ABitsPerPixel, 2, 8);
  Stream = &AStream;
  Width = AWidth;
  Height = AHeight;
  Interlace = AInterlace;
  Data = AData;
  InitialBitsPerCode = BitsPerPixel + 1;

  Stream->WriteBuffer(&BitsPerPixel, 1);

  BitsPerCode = InitialBitsPerCode;
  MaxCode = int16_t(CodeLimit(BitsPerCode));
  ClearCode = int16_t(1 << (InitialBitsPerCode - 1));
  EOFCode = int16_t(ClearCode + 1);
  BaseCode = int16_t(ClearCode + 2);

  OutputBucket = 0;
  OutputBits = 0;
  Y = 0;
  Pass = 0;
  cX = Interlace ? int64_t(Width) : int64_t(Width) * Height;

  {
    TGIFWriter writer(Stream);
    writer.SetOnWarning(FOnWarning);
    GIFStream = &writer;
    struct Release {
      TGIFWriter*& Writer;
      ~Release() { Writer = nullptr; }
    } release{GIFStream};

    if (Data && Height > 0 && Width > 0) EncodePixels();
    PutCode(EOFCode);
    writer.Flush();
  }

  const uint8_t terminator = 0;
  Stream->WriteBuffer(&terminator, 1);
}

void TGIFEncoder::PutCode(int32_t Code) {
  if (OutputBits <= 0)
    OutputBucket = uint32_t(Code);
  else
    OutputBucket = (uint32_t(Code) << OutputBits) | (OutputBucket & ((1u << OutputBits) - 1));
  OutputBits += BitsPerCode;
  while (OutputBits >= 8) {
    GIFStream->WriteByte(uint8_t(OutputBucket));
    OutputBucket >>= 8;
    OutputBits -= 8;
  }
  if (Code == EOFCode) {
    while (OutputBits > 0) {
      GIFStream->WriteByte(uint8_t(OutputBucket));
      OutputBucket >>= 8;
      OutputBits -= 8;
    }
  }
}

void TGIFEncoder::EmitClear() {
  ClearFlag = true;
  PutCode(ClearCode);
}

void TGIFEncoder::EncodePixels() {
  AbstractError();
}

const uint8_t* TGIFEncoder::NextRow() {
  static constexpr int32_t FirstRow[4] = {0, 4, 2, 1};
  static constexpr int32_t RowStep[4] = {8, 8, 4, 2};
  Y += RowStep[Pass];
  while (Y >= Height) {
    if (++Pass > 3) return nullptr;
    Y = FirstRow[Pass];
  }
  return Data + int64_t(Y) * Width;
}

// ---------------------------------------------------------------------------------------------
// TLZWEncoder

void TLZWEncoder::PutCode(int32_t Code) {
  TGIFEncoder::PutCode(Code);
  if (ClearFlag) {
    BitsPerCode = InitialBitsPerCode;
    MaxCode = int16_t(CodeLimit(InitialBitsPerCode));
    ClearFlag = false;
  } else if (FreeEntry > MaxCode) {
    ++BitsPerCode;
    // At 12 bits the limit is one past the largest code, so the width stops there.
    MaxCode = int16_t(BitsPerCode == 12 ? 4096 : CodeLimit(BitsPerCode));
  }
}

void TLZWEncoder::EmitClear() {
  TGIFEncoder::EmitClear();
  HashTable->Clear();
  FreeEntry = int16_t(ClearCode + 2);
}

void TLZWEncoder::EncodePixels() {
  THashTable table;
  HashTable = &table;
  struct Release {
    THashTable*& Table;
    ~Release() { Table = nullptr; }
  } release{HashTable};

  EmitClear();
  // A pixel at or above the clear code cannot be coded, whatever the colour count claims.
  uint32_t limit = uint32_t(std::clamp<int32_t>(MaxColor, 0, ClearCode));
  if (limit >= 256)
    EncodeRuns<false>(limit);
  else
    EncodeRuns<true>(limit);
  PutCode(Prefix);
}

template <bool CheckColors>
void TLZWEncoder::EncodeRuns(uint32_t ColorLimit) {
  // The coder state lives in locals here. It goes back to the fields, and the staged bytes to the
  // writer, before every virtual call (the clear code) and on every way out, so those see exactly
  // the state that one PutCode per code would have left.
  constexpr size_t StageSize = 4096;
  constexpr uint32_t Size = THashTable::HashSize, Empty = THashTable::EmptyKey;
  uint8_t stage[StageSize + 8];  // 8 bytes of slack for the whole-word store below
  uint8_t* out = stage;
  uint64_t bucket = 0;
  uint32_t bits = 0, width = 0, freeEntry = 0;
  uint32_t* const slots = HashTable->HashTable;

  auto load = [&] {
    bits = uint32_t(std::max(OutputBits, 0));
    bucket = OutputBucket & ((uint64_t(1) << bits) - 1);
    width = uint32_t(BitsPerCode);
    freeEntry = uint32_t(FreeEntry);
  };
  auto save = [&] {
    GIFStream->Write(stage, out - stage);
    out = stage;
    OutputBucket = uint32_t(bucket);
    OutputBits = int32_t(bits);
    BitsPerCode = int32_t(width);
    MaxCode = int16_t(width == 12 ? 4096 : CodeLimit(int32_t(width)));
    FreeEntry = int16_t(freeEntry);
  };
  load();

  Pixel = Data;
  const uint8_t* p = Data;
  const uint8_t* runEnd = Data + cX;
  uint32_t prefix = *p++;
  if (CheckColors && prefix >= ColorLimit) {
    save();
    throw GIFException(ColorNotInColorTable);
  }

  // Each pixel either extends the string (a hit) or ends it (a miss). Where both are common, as
  // in dithered images, a branch on which it is would be mispredicted often, so one branch-free
  // step serves both: a hit writes no bits, stores back the slot it read and assigns no code.
  // Where misses dominate (noise), a predicted branch is faster: the next key then does not wait
  // for the table. The mode follows the miss rate of the previous stretch of pixels.
  auto run = [&]<bool Branchy>(const uint8_t* end) __attribute__((always_inline)) {
    for (; p != end; ++p) {
      const uint32_t c = *p;
      if (CheckColors && c >= ColorLimit) {
        save();
        Pixel = p;
        throw GIFException(ColorNotInColorTable);
      }
      const uint32_t key = (prefix << 8) | c;

      // The first two slots of the walk are read together; few walks go further. (From slot 0
      // the pair is slot 0 twice, and an occupied slot 0 takes the full walk.)
      const uint32_t s1 = THashTable::PrimarySlot(prefix, c);
      const uint32_t s2 = 2 * s1 >= Size ? 2 * s1 - Size : 2 * s1;
      const uint32_t v1 = slots[s1], v2 = slots[s2];
      uint32_t s, v;  // where the key is, or the empty slot where it would go
      if (__builtin_expect(
              (v1 >> 12) != key && (v1 >> 12) != Empty && (v2 >> 12) != key && (v2 >> 12) != Empty,
              0)) {
        s = s1;
        v = v1;
        for (uint32_t probes = 1; (v >> 12) != key && (v >> 12) != Empty && probes < Size;
             ++probes) {
          s = THashTable::NextSlot(s);
          v = slots[s];
        }
      } else {
        const bool first = (v1 >> 12) == key || (v1 >> 12) == Empty;
        s = first ? s1 : s2;
        v = first ? v1 : v2;
      }
      const uint32_t miss = (v >> 12) != key;
      if (Branchy && !miss) {
        prefix = v & 0xFFF;
        continue;
      }

      // The code of the string goes out, LSB first, through a 64-bit bucket stored a word at a
      // time; only whole bytes advance the output.
      const uint32_t missMask = Branchy ? ~0u : 0u - miss;
      bucket |= uint64_t(prefix & missMask) << bits;
      bits += width & missMask;
      std::memcpy(out, &bucket, sizeof bucket);
      out += bits >> 3;
      bucket >>= bits & ~7u;
      bits &= 7;
      if (__builtin_expect(out >= stage + StageSize, 0)) {
        GIFStream->Write(stage, out - stage);
        out = stage;
      }
      // The width grows once the next free code no longer fits; codes stop at 4095 < 2^12, so
      // this never passes 12 bits.
      if (__builtin_expect(miss & ((freeEntry >> width) != 0), 0)) ++width;
      prefix = miss ? c : (v & 0xFFF);
      if (__builtin_expect(miss & (freeEntry > uint32_t(LargestCode)), 0)) {
        save();
        EmitClear();
        load();
        continue;
      }
      // A miss fills the empty slot; a hit (or a walk that found no room) leaves it as it was.
      slots[s] = (v >> 12) == Empty ? (key << 12) | freeEntry : v;
      freeEntry += miss;
    }
  };

  constexpr ptrdiff_t Stretch = 2048;
  bool branchy = false;
  for (;;) {
    while (p != runEnd) {
      const ptrdiff_t n = std::min(runEnd - p, Stretch);
      // New codes count the misses, unless a clear came between.
      const uint32_t before = freeEntry;
      if (branchy)
        run.template operator()<true>(p + n);
      else
        run.template operator()<false>(p + n);
      if (freeEntry > before) branchy = (freeEntry - before) * 8 > uint32_t(n) * 7;
    }
    if (!Interlace) break;
    const uint8_t* row = NextRow();
    if (!row) break;
    p = row;
    runEnd = row + Width;
  }
  save();
  Pixel = p;
  cX = 0;
  Prefix = int16_t(prefix);
}
