#include "gif/lzw.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

const char* const InvalidStreamOperation = "Invalid stream operation";
const char* const ColorNotInColorTable = "Color not in color table";

// Codes never exceed 12 bits; 4095 is left unassigned.
constexpr int32_t LargestCode = 4094;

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
  // Reference walk: one pixel at a time, every code through the virtual PutCode.
  Pixel = Data;
  uint32_t first = *Pixel;
  if (CheckColors && first >= ColorLimit) throw GIFException(ColorNotInColorTable);
  Prefix = int16_t(first);
  for (;;) {
    if (--cX > 0) {
      ++Pixel;
    } else {
      if (!Interlace) break;
      const uint8_t* row = NextRow();
      if (!row) break;
      cX = Width;
      Pixel = row;
    }
    uint32_t p = *Pixel;
    if (CheckColors && p >= ColorLimit) throw GIFException(ColorNotInColorTable);
    int32_t key = (int32_t(Prefix) << 8) | int32_t(p);
    int32_t c = HashTable->Lookup(key);
    if (c >= 0) {
      Prefix = int16_t(c);
    } else {
      PutCode(Prefix);
      Prefix = int16_t(p);
      if (FreeEntry > LargestCode) {
        EmitClear();
      } else {
        HashTable->Insert(key, FreeEntry);
        ++FreeEntry;
      }
    }
  }
}
