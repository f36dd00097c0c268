// The platform image decoder: opens a GIF, composes its frames as browsers display them and saves
// the selected frame as a PNG. Like the imaging library it stands in for, it never throws: every
// call leaves a status (GetLastStatus) and, for a failure, a cause in plain words (LastError) that
// the caller reports together with the file name.
//
// How it works
// - Index: the file is read into memory once and walked record by record with giflib. Each image
//   becomes a small record (rectangle, colour table position, graphic control values, where its
//   LZW data lies in the file bytes). No pixels are decoded while indexing, so a file of thousands
//   of frames costs its own size plus about 64 bytes a frame.
// - Decode on demand: a frame's indices are decoded only when the compositor draws it, by handing
//   giflib a tiny one-image GIF made of a synthetic header followed by that frame's data in the
//   file bytes (no copy). Rows are drawn into the canvas as they come; nothing but one row of
//   indices is held, and rows that fall below the canvas are not decoded at all.
// - Composition: the canvas is the logical screen, grown to the first frame's size when the screen
//   is smaller, fully transparent at first. A frame draws its rectangle clipped to the canvas; its
//   transparent index leaves the canvas pixel alone. After a frame is shown its disposal applies:
//   0 and 1 keep it, 2 clears its rectangle to transparent, 3 puts back what was there before.
//   Without any colour table, index 0 is black and 1 white.
// - Walking backwards: recomposing from the start for every frame would cost O(N^2). When a
//   selection jumps forward over frames (as the first selection of a backward walk does), each
//   step records an undo entry: the pixels of the previous frame in the two rectangles the step
//   changes (the disposed one and the drawn one). Selecting an earlier frame then plays the undo
//   log back, which costs a copy of those rectangles, not a composition. When the log does not fit
//   the budget, it keeps its newest entries, and the same jump also keeps the canvas before every
//   K-th frame (K about sqrt(N)) as a checkpoint; an earlier frame beyond the log is recomposed
//   from the nearest checkpoint, recording that segment's undo log on the way. Every frame is thus
//   composed at most twice in a last-to-first walk: O(N). A plain forward walk keeps nothing.
//   Checkpoints and the log live in memory reserved once per image, touched only as used and
//   advised for huge pages: first-touch page faults can cost more than composing a frame again.
// - Memory budget (default 1 GiB, per object): file bytes, frame records, the canvas, the restore
//   buffer of disposal 3, checkpoints and the undo log together stay under it; each allocation is
//   checked against it first, and checkpoints and the log only take what is left. A file is
//   refused before any large allocation when its working set cannot fit, or when its decoded size
//   (every frame's own rectangle plus the composed screen, one byte per pixel: the least that a
//   consumer keeping every frame must hold) exceeds the budget; this also bounds the decoding time
//   and leaves room for about N/4 canvases, enough for the backward walk to stay linear.
//
// Files browsers play are accepted: a missing trailer, junk after the last frame (decoding stops
// at the first unknown block), unknown extensions, and image data that ends early in a complete
// file (the pixels not coded keep the canvas as it was). Refused with a cause: a file cut short
// inside a frame's descriptor or pixels (a half-drawn frame would become a frame of the output),
// invalid LZW codes, LZW code sizes above 8, pixel values outside the colour table, no frames at
// all, and an empty screen. An image that has no pixels (0 wide or high) needs no data and counts
// as a frame.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class TBitmap;

struct TGUID {
  uint32_t D1;
  uint16_t D2;
  uint16_t D3;
  uint8_t D4[8];
  bool operator==(const TGUID&) const = default;
};

// The time dimension of animated images: {6AEDBD6D-3FB5-418A-83A6-7F45229DC872}.
constexpr TGUID FrameDimensionTime = {
    0x6AEDBD6D, 0x3FB5, 0x418A, {0x83, 0xA6, 0x7F, 0x45, 0x22, 0x9D, 0xC8, 0x72}};
// Our PNG encoder's class identifier: {A81F6C52-3E0B-4D6A-9C15-5B7E2D40F1C3}.
constexpr TGUID KestrinePngEncoderClsid = {
    0xA81F6C52, 0x3E0B, 0x4D6A, {0x9C, 0x15, 0x5B, 0x7E, 0x2D, 0x40, 0xF1, 0xC3}};
// The PNG file format identifier of the encoder list.
constexpr TGUID ImageFormatPNG = {
    0xB96B3CAF, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};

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

class TGPImage {
 public:
  static constexpr int64_t kDefaultMemoryBudget = int64_t(1) << 30;

  // An image object holding nothing: every query returns zero and reports InvalidParameter.
  TGPImage();
  // Opens FileName (UTF-8) and selects frame 0. On failure the object holds no image, and the
  // status and cause of the failure stay readable.
  explicit TGPImage(const std::string& FileName, int64_t MemoryBudget = kDefaultMemoryBudget);
  ~TGPImage();
  TGPImage(const TGPImage&) = delete;
  TGPImage& operator=(const TGPImage&) = delete;

  // Replaces whatever the object holds by the file's image (or by the bytes of a GIF file).
  TStatus LoadFromFile(const std::string& FileName);
  TStatus LoadFromMemory(const uint8_t* Data, size_t Size);

  // The budget covers everything the object holds at once. A new one drops the checkpoints and the
  // undo log (the current frame stays) and plans them anew; its limits for the file itself take
  // effect at the next load.
  int64_t MemoryBudget() const { return FMemoryBudget; }
  void SetMemoryBudget(int64_t Bytes);
  // Bytes held now (file, records, canvas, checkpoints and undo log as far as touched).
  int64_t MemoryInUse() const;

  // The status of the last call, and the cause of the last failure ("" after a success).
  TStatus GetLastStatus() const { return FLastStatus; }
  const std::string& LastError() const { return FLastError; }

  uint32_t GetFrameDimensionsCount();
  // Fills Count identifiers (for a GIF: the time dimension).
  TStatus GetFrameDimensionsList(TGUID* DimensionIDs, uint32_t Count);
  // Frames in Dimension (0 with InvalidParameter for an unknown dimension or no image).
  uint32_t GetFrameCount(const TGUID& Dimension);
  // Makes frame Index current: the logical screen as displayed at that frame.
  TStatus SelectActiveFrame(const TGUID& Dimension, uint32_t Index);
  // The composed canvas size.
  uint32_t GetWidth();
  uint32_t GetHeight();

  // Writes the current frame to FileName with the encoder EncoderClsid (our PNG encoder: 8-bit
  // RGBA, fast compression). A file that could not be written completely is removed.
  TStatus Save(const std::string& FileName, const TGUID& EncoderClsid);

  // The current frame: Width x Height pixels of 4 bytes in blue, green, red, alpha order (the byte
  // order of a 32-bit bitmap), top row first, no padding. Alpha is 0 or 255; a pixel with alpha 0
  // is 0 in every byte. Valid until the next call that changes the selection; null without image.
  const uint8_t* FrameBits() const;
  // The current frame as a 32-bit bitmap, exactly as saving it as PNG and assigning the loaded
  // PNG to a bitmap would give (colours blended over black, alpha kept).
  TStatus ToBitmap(TBitmap& Bitmap);

  // Frame delays in hundredths of a second (0 where no graphic control extension gives one), the
  // loop count of the looping extension (0: forever; -1 when the file has none) and the index of
  // the current frame.
  std::vector<uint32_t> FrameDelays() const;
  int32_t LoopCount() const { return FLoopCount; }
  // Every colour of the colour tables the frames draw with (0xFFRRGGBB, sorted, each once), read
  // from the index without decoding: a superset of the colours any composed frame shows. Empty
  // when there are more than Limit. MayBeTransparent: some composed frame can have a transparent
  // pixel (a transparent index, a disposal that clears, or a first frame short of the canvas).
  std::vector<uint32_t> TableColors(size_t Limit, bool& MayBeTransparent) const;
  uint32_t ActiveFrame() const { return FSelectedIndex; }
  // Frames composed since the image was opened (each drawing of one frame counts once).
  uint64_t CompositionCount() const { return FCompositions; }

 private:
  struct TFrameRecord;
  struct TArena;
  struct TUndo;
  enum class TDecodeEnd { Complete, ShortData, Corrupt };

  TStatus Fail(TStatus Status, const std::string& Cause);
  TStatus Succeed();
  TStatus NoImage();
  void Clear();
  TStatus Load(std::vector<uint8_t> Bytes);
  TStatus Index();
  TStatus CheckTruncatedFrame();
  TStatus SetUpCanvas();
  void PlanMemory();

  // Decodes frame F, handing each decoded row (in display order) to the canvas, or counting the
  // pixels only when Count is given. Stops once the rows left cannot reach the canvas.
  TDecodeEnd DecodeFrame(uint32_t F, bool Draw, uint64_t* Count, std::string& Cause);
  TStatus Compose(uint32_t Index);
  // Draws the next frame; a jump stores checkpoints and records undo entries from RecordFrom on.
  TStatus Step(bool Jump, uint32_t RecordFrom);
  void RestoreCheckpoint(uint32_t J);
  void StoreCheckpoint(uint32_t J);
  TUndo UndoEntry(uint32_t T) const;
  uint64_t UndoSize(uint32_t T) const;
  void PushUndo(uint32_t T);
  void PopUndo();
  void ClearUndo();
  void ResetWork();

  int64_t FMemoryBudget = kDefaultMemoryBudget;
  TStatus FLastStatus = Ok;
  std::string FLastError;
  TStatus FLoadStatus = InvalidParameter;
  std::string FLoadError = "no image is loaded";

  std::vector<uint8_t> FBytes;
  std::vector<TFrameRecord> FFrames;
  uint32_t FGlobalColors[256] = {};
  uint32_t FGlobalCount = 0;
  int32_t FLoopCount = -1;
  uint32_t FScreenWidth = 0, FScreenHeight = 0;
  uint32_t FWidth = 0, FHeight = 0;
  bool FLoaded = false;

  // The compositor: FWork holds frame FWorkFrame as displayed, or (FWorkBase) the canvas just
  // before frame FWorkFrame + 1 is drawn. It can step forward only while FRestore belongs to
  // FWorkFrame, which an undo breaks.
  std::vector<uint32_t> FWork;
  int64_t FWorkFrame = -1;
  bool FWorkBase = true;
  bool FWorkSteppable = true;
  bool FHasFrame = false;          // FWork shows frame FSelectedIndex
  std::vector<uint32_t> FRestore;  // what frame FWorkFrame covered, when it restores on disposal
  int64_t FRestoreCapacity = 0;
  std::vector<uint8_t> FRow;  // one row of decoded indices
  uint32_t FCheckpointInterval = 1;
  uint32_t FCheckpointLimit = 0;
  std::unique_ptr<TArena> FCheckpointArena;
  std::map<uint32_t, uint32_t> FCheckpoints;  // frame j -> slot holding the canvas before j
  std::unique_ptr<TArena> FUndoArena;
  std::vector<TUndo> FUndo;  // oldest first; the last one turns FWorkFrame into FWorkFrame - 1
  uint64_t FUndoTop = 0;     // pixels in use in the undo arena
  size_t FUndoEntryLimit = 0;
  uint32_t FSelectedIndex = 0;
  int64_t FBrokenFrame = -1;  // the first frame whose data cannot be drawn, once known
  std::string FBrokenCause;
  uint64_t FCompositions = 0;
};
