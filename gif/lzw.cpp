#include "gif/lzw.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "platform/interlace.h"
#include "platform/lzw_decoder.h"

namespace {

const char* const InvalidStreamOperation = "Invalid stream operation";
const char* const ColorNotInColorTable = "Color not in color table";
const char* const OutOfMemory = "Out of memory for the LZW encoder's tables";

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

// THashTable::PrimarySlot of (Prefix shl 8) or Pixel, given Base = SlotBase[Prefix].
inline uint32_t PrimarySlotFrom(uint32_t Base, uint32_t Prefix, uint32_t Pixel) {
  const uint32_t s = Base + (((Prefix & 0xF) << 4) ^ Pixel ^ (Pixel >> 4));
  return s >= uint32_t(THashTable::HashSize) ? s - uint32_t(THashTable::HashSize) : s;
}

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
    throw EOutOfMemory(OutOfMemory);
  }
  Clear();
}

THashTable::~THashTable() {
  delete[] HashTable;
}

uint32_t THashTable::PrimarySlot(uint32_t Prefix, uint32_t Pixel) {
  return PrimarySlotFrom(SlotBase[Prefix], Prefix, Pixel);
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

  // Whole writes throughout: a byte the stream did not take would leave a broken image that
  // looks saved.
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
  if (!NextInterlacedRow(Height, Pass, Y)) return nullptr;
  return Data + int64_t(Y) * Width;
}

// ---------------------------------------------------------------------------------------------
// The compression loop of TLZWEncoder, kept apart so that its state fits in registers.

namespace {

constexpr uint32_t TableSize = THashTable::HashSize;
constexpr uint32_t EmptyKey = THashTable::EmptyKey;

// Pixels are taken in stretches. A stretch writes at most 12 bits per pixel, so the output is
// checked for room between stretches only, never per code.
constexpr ptrdiff_t Stretch = 2048;
constexpr size_t StageSize = 8192, StageRoom = Stretch * 3 / 2 + 16;

// The loop's tables, in one block addressed from one register.
struct TRunTables {
  // The primary slot of (prefix, pixel) is SlotBase[prefix] plus a byte, modulo the table size.
  // While a string grows, the next prefix is the code just found, and the walk would wait on a
  // SlotBase lookup after every table read. Instead each occupied slot carries the SlotBase of
  // its code in BaseAt, read together with the slot itself.
  uint16_t BaseAt[TableSize];
  uint16_t SlotBase[4096];
  // Where strings grow long (flat areas), the extension last found or made for a string is
  // likely the next one again. Child[code] holds it as ((pixel or 0x100) shl 12) or its code, and
  // ChildBase[code] that code's SlotBase. Entries are made only for strings in the table, and the
  // cache is emptied with the table, so a cache hit is always a table hit.
  uint32_t Child[4096];
  uint16_t ChildBase[4096];
  uint8_t Stage[StageSize + 8];  // code bytes on their way to the writer; 8 bytes of slack
};

struct TRunState {
  const uint8_t* P;       // next pixel
  uint32_t Prefix, Base;  // the string matched so far, and SlotBase[Prefix]
  uint32_t Pos;           // bits written to Stage
  uint64_t Bucket;        // the bits of Stage's last, partial byte, in its low Pos mod 8 bits
  uint32_t FreeEntry;
};

enum class TRunStop { End, Clear, BadColor };

// Codes the pixels from State.P to End. Stops early, with the state as it then is, when a clear is
// due (after the code of the string and the new prefix, before the table would take a code
// beyond LargestCode) or at a pixel not below ColorLimit. Cached puts the child cache in front
// of the table, for stretches where nearly every pixel extends the string. Kept whole: it is the
// coder's hot loop, and its state lives in registers only while it stays one function.
template <bool CheckColors, bool Cached>
__attribute__((noinline)) TRunStop Run(TRunState& State, const uint8_t* End, uint32_t* Slots,
                                       TRunTables& T, uint32_t ColorLimit) {
  const uint8_t* p = State.P;
  uint32_t prefix = State.Prefix, base = State.Base;
  uint32_t pos = State.Pos;
  uint64_t bucket = State.Bucket;
  uint32_t freeEntry = State.FreeEntry;
  TRunStop stop = TRunStop::End;

  for (; p != End; ++p) {
    const uint32_t c = *p;
    if (CheckColors && c >= ColorLimit) {
      stop = TRunStop::BadColor;
      break;
    }
    const uint32_t key = (prefix << 8) | c;
    if (Cached) {
      const uint32_t e = T.Child[prefix];
      if ((e >> 12) == (c | 0x100)) {
        base = T.ChildBase[prefix];
        prefix = e & 0xFFF;
        continue;
      }
    }

    // THashTable::PrimarySlot(prefix, c) and the next slot of the walk are read together: few
    // walks go further. (From slot 0 the pair is slot 0 twice; an occupied slot 0 then takes
    // the full walk.)
    const uint32_t s1 = PrimarySlotFrom(base, prefix, c);
    const uint32_t s2 = 2 * s1 >= TableSize ? 2 * s1 - TableSize : 2 * s1;
    const uint32_t v1 = Slots[s1], v2 = Slots[s2];
    const uint32_t b1 = T.BaseAt[s1], b2 = T.BaseAt[s2];
    const uint32_t k1 = v1 >> 12, k2 = v2 >> 12;
    uint32_t s = s1, v = v1, b = b1;  // where the key is, or the empty slot where it would go
    if (k1 != key && k1 != EmptyKey) {
      s = s2, v = v2, b = b2;
      if (__builtin_expect(k2 != key && k2 != EmptyKey, 0)) {
        for (uint32_t probes = 2; (v >> 12) != key && (v >> 12) != EmptyKey && probes < TableSize;
             ++probes) {
          s = THashTable::NextSlot(s);
          v = Slots[s];
        }
        b = T.BaseAt[s];
      }
    }
    if ((v >> 12) == key) {
      if (Cached) {
        T.Child[prefix] = ((c | 0x100) << 12) | (v & 0xFFF);
        T.ChildBase[prefix] = uint16_t(b);
      }
      prefix = v & 0xFFF;
      base = b;
      continue;
    }

    // The string ends: its code goes out through a 64-bit bucket, stored a word at a time at
    // the byte where the output stands.
    bucket |= uint64_t(prefix) << (pos & 7);
    std::memcpy(T.Stage + (pos >> 3), &bucket, sizeof bucket);
    const uint32_t next = pos + CodeWidthFor(freeEntry);
    bucket >>= (next & ~7u) - (pos & ~7u);
    pos = next;
    const uint32_t oldPrefix = prefix;
    prefix = c;
    base = T.SlotBase[c];
    if (__builtin_expect(freeEntry > uint32_t(LargestCode), 0)) {
      ++p;
      stop = TRunStop::Clear;
      break;
    }
    // The new string takes the empty slot (unless the walk found none).
    if ((v >> 12) == EmptyKey) {
      Slots[s] = (key << 12) | freeEntry;
      T.BaseAt[s] = T.SlotBase[freeEntry];
      if (Cached) {
        T.Child[oldPrefix] = ((c | 0x100) << 12) | freeEntry;
        T.ChildBase[oldPrefix] = T.SlotBase[freeEntry];
      }
    }
    ++freeEntry;
  }

  State = {p, prefix, base, pos, bucket, freeEntry};
  return stop;
}

}  // namespace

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

// Kept whole, as Run is: the loop around it that handles its stops.
template <bool CheckColors>
void TLZWEncoder::EncodeRuns(uint32_t ColorLimit) {
  // The coder state lives in the loop's registers. It goes back to the fields, and the staged
  // bytes to the writer, before every virtual call (the clear code) and on every way out, so
  // those see exactly the state that one PutCode per code would have left.
  std::unique_ptr<TRunTables> tables;
  try {
    tables = std::make_unique<TRunTables>();
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory(OutOfMemory);
  }
  TRunTables& t = *tables;
  std::memcpy(t.SlotBase, SlotBase.data(), sizeof t.SlotBase);
  std::memset(t.BaseAt, 0, sizeof t.BaseAt);
  std::memset(t.Child, 0, sizeof t.Child);
  uint32_t* const slots = HashTable->HashTable;

  TRunState st{};
  // Hands the whole bytes of Stage to the writer; the partial one stays in the bucket.
  auto drain = [&] {
    GIFStream->Write(t.Stage, st.Pos >> 3);
    st.Pos &= 7;
  };
  auto load = [&] {
    st.Pos = uint32_t(std::max(OutputBits, 0));
    st.Bucket = OutputBucket & ((uint64_t(1) << st.Pos) - 1);
    st.FreeEntry = uint32_t(FreeEntry);
  };
  auto save = [&] {
    drain();
    OutputBucket = uint32_t(st.Bucket);
    OutputBits = int32_t(st.Pos);
    BitsPerCode = int32_t(CodeWidthFor(st.FreeEntry));
    MaxCode = int16_t(BitsPerCode == 12 ? 4096 : CodeLimit(BitsPerCode));
    FreeEntry = int16_t(st.FreeEntry);
    Prefix = int16_t(st.Prefix);
    Pixel = st.P;
  };
  load();

  Pixel = Data;
  st.P = Data + 1;
  st.Prefix = *Data;
  if (CheckColors && st.Prefix >= ColorLimit) {
    save();
    throw GIFException(ColorNotInColorTable);
  }
  st.Base = t.SlotBase[st.Prefix];

  const uint8_t* runEnd = Data + cX;
  // The cache pays where nearly every pixel extends the string; elsewhere it would mostly miss.
  // Each stretch follows the hit rate of the one before.
  bool cached = false;
  for (;;) {
    while (st.P != runEnd) {
      if ((st.Pos >> 3) > StageSize - StageRoom) drain();
      const uint8_t* end = st.P + std::min(runEnd - st.P, Stretch);
      const ptrdiff_t n = end - st.P;
      // New codes count the misses, unless a clear came between.
      const uint32_t before = st.FreeEntry;
      TRunStop stop = cached ? Run<CheckColors, true>(st, end, slots, t, ColorLimit)
                             : Run<CheckColors, false>(st, end, slots, t, ColorLimit);
      if (stop == TRunStop::BadColor) {
        save();
        throw GIFException(ColorNotInColorTable);
      }
      if (stop == TRunStop::Clear) {
        save();
        EmitClear();
        std::memset(t.Child, 0, sizeof t.Child);
        load();
        continue;
      }
      if (st.FreeEntry >= before) cached = (st.FreeEntry - before) * 8 < uint32_t(n);
    }
    if (!Interlace) break;
    const uint8_t* row = NextRow();
    if (!row) break;
    st.P = row;
    runEnd = row + Width;
  }
  save();
  cX = 0;
}

// ---------------------------------------------------------------------------------------------
// Decoding (a frame kept compressed is restored with it)

bool DecodeImageData(const uint8_t* Section, size_t Size, uint8_t* Pixels, size_t Count) {
  if (Count > UINT32_MAX) return false;
  // The decoder's tables are about 28 KiB: on the heap, as worker threads' stacks are small.
  auto decoder = std::make_unique<TLzwRowDecoder>(Section, Size);
  return decoder->Read(Pixels, uint32_t(Count)) && decoder->Finish();
}
