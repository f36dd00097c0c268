/*
 * These tests cover the library's streams in memory and on disk. Read and Write return how many
 * bytes they moved, which may be fewer than asked, while ReadBuffer and WriteBuffer throw on any
 * shortfall. Seeking and writing past the end grows a memory stream. File streams create or
 * truncate with fmCreate, and their open and create errors carry both the file name and the
 * system's error text.
 */
#include "platform/streams.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_support.h"

namespace {

// A stream that takes at most Limit bytes per write, as a full disk would.
class TShortStream : public TMemoryStream {
 public:
  explicit TShortStream(int64_t Limit) : FLimit(Limit) {}
  // Caps every write at FLimit bytes. WriteBuffer of 6 then sees 3 and throws, while 2 fits whole.
  int64_t Write(const void* Buffer, int64_t Count) override {
    return TMemoryStream::Write(Buffer, std::min(Count, FLimit));
  }

 private:
  int64_t FLimit;
};

TEST(Streams, MemoryStreamReadsWritesAndSeeks) {
  TMemoryStream s;
  EXPECT_EQ(s.Write("abcdef", 6), 6);
  EXPECT_EQ(s.Size(), 6);
  s.SetPosition(2);
  // The buffer starts zeroed, so after 4 bytes are read STREQ finds a terminator.
  char buf[8] = {};
  // From position 2 only 4 of the 6 bytes remain, so 4 are returned, not the 8 asked for.
  EXPECT_EQ(s.Read(buf, 8), 4);
  EXPECT_STREQ(buf, "cdef");
  // Position 5, so "XY" overwrites 'f' and grows the stream to 7 bytes.
  s.Seek(-1, soEnd);
  s.Write("XY", 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Memory()), 7), "abcdeXY");
  s.SetPosition(0);
  // ReadBuffer asks 8 bytes of a 7-byte stream and throws rather than returning a count.
  EXPECT_THROW(s.ReadBuffer(buf, 8), EReadError);
}

TEST(Streams, WriteBufferRaisesOnShortWriteButWriteReportsCount) {
  TShortStream s(3);
  EXPECT_EQ(s.Write("abcdef", 6), 3);
  EXPECT_THROW(s.WriteBuffer("abcdef", 6), EWriteError);
  EXPECT_NO_THROW(s.WriteBuffer("ab", 2));
}

TEST(Streams, FileStreamCreatesTruncatesAndNamesTheFileInErrors) {
  testsupport::TempDir dir;
  std::string name = (dir.path() / "out.bin").string();
  {
    TFileStream f(name, fmCreate);
    f.WriteBuffer("0123456789", 10);
  }
  {
    // fmCreate truncates the existing 10-byte file to the 2 bytes written now.
    TFileStream f(name, fmCreate);
    f.WriteBuffer("ab", 2);
  }
  EXPECT_EQ(std::filesystem::file_size(name), 2u);
  {
    TFileStream f(name, fmOpenRead | fmShareDenyWrite);
    char buf[4] = {};
    EXPECT_EQ(f.Read(buf, 4), 2);
    EXPECT_EQ(f.Size(), 2);
  }
  std::string missing = (dir.path() / "nope" / "x.gif").string();
  try {
    TFileStream f(missing, fmCreate);
    FAIL() << "expected EFCreateError";
  } catch (const EFCreateError& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
  }
  EXPECT_THROW(TFileStream(missing, fmOpenRead), EFOpenError);
  // Opening a folder for reading fails the same way as a missing file.
  EXPECT_THROW(TFileStream(dir.path().string(), fmOpenRead), EFOpenError);
}

}  // namespace
