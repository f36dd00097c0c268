// Byte streams: the abstract stream, a growable memory stream and an unbuffered file stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/system.h"

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

// File stream modes. fmCreate creates or truncates; the others open an existing file.
enum : uint16_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmShareDenyWrite = 0x0020,
  fmCreate = 0xFF00,
};

class TStream : public TObject {
 public:
  // Plain transfers: return the number of bytes actually moved.
  virtual int64_t Read(void* Buffer, int64_t Count);
  virtual int64_t Write(const void* Buffer, int64_t Count);
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin);

  // Whole transfers: raise EReadError ("Stream read error") / EWriteError ("Stream write error")
  // when fewer bytes are moved.
  void ReadBuffer(void* Buffer, int64_t Count);
  void WriteBuffer(const void* Buffer, int64_t Count);

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t Pos) { Seek(Pos, soBeginning); }
  virtual int64_t Size();
  virtual void SetSize(int64_t NewSize);
};

class TMemoryStream : public TStream {
 public:
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return int64_t(FData.size()); }
  void SetSize(int64_t NewSize) override;

  void Clear();
  uint8_t* Memory() { return FData.data(); }
  const std::vector<uint8_t>& Bytes() const { return FData; }
  void LoadFromStream(TStream& Stream);
  void SaveToStream(TStream& Stream);

 private:
  std::vector<uint8_t> FData;
  int64_t FPosition = 0;
};

// Appends whatever is written to a vector the caller owns (reads nothing; seeking reports the
// end), so a writer's bytes land straight where the caller keeps them.
class TAppendStream : public TStream {
 public:
  explicit TAppendStream(std::vector<uint8_t>& Bytes) : FBytes(Bytes) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* Buffer, int64_t Count) override {
    const auto* b = static_cast<const uint8_t*>(Buffer);
    FBytes.insert(FBytes.end(), b, b + Count);
    return Count;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return int64_t(FBytes.size()); }

 private:
  std::vector<uint8_t>& FBytes;
};

// Unbuffered: every Read/Write is one system call. Errors name the file and the system's cause.
class TFileStream : public TStream {
 public:
  TFileStream(const std::string& FileName, uint16_t Mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;
  const std::string& FileName() const { return FFileName; }
  int Handle() const { return FHandle; }

 private:
  std::string FFileName;
  int FHandle = -1;
};
