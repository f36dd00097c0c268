// The in-memory model of a GIF file: an image holding a header (logical screen and global colour
// table) and an ordered list of frames, each with its pixel indices, image descriptor, local colour
// table and extension blocks.
//
// Ownership follows the owner graph: an item is created with its owner and registers itself
// (`new TGIFFrame(image)` appends the frame to `image->Images()`), an owning list deletes its
// items, and deleting an item takes it out of its owner's list.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gif/gif_types.h"
#include "platform/graphics.h"
#include "platform/streams.h"

class TGIFImage;
class TGIFFrame;
class TGIFHeader;
class TGIFItem;
class TGIFList;
class TGIFExtension;
class TGIFGraphicControlExtension;

// Fixed GIF records: written to the stream exactly as they lie in memory (little-endian host).
#pragma pack(push, 1)
struct TLogicalScreenDescriptor {
  uint16_t ScreenWidth;
  uint16_t ScreenHeight;
  uint8_t PackedFields;
  uint8_t BackgroundColorIndex;
  uint8_t AspectRatio;
};

struct TImageDescriptor {
  uint8_t Separator;
  uint16_t Left;
  uint16_t Top;
  uint16_t Width;
  uint16_t Height;
  uint8_t PackedFields;
};

struct TGIFGCERec {
  uint8_t BlockSize;
  uint8_t PackedFields;
  uint16_t DelayTime;
  uint8_t TransparentColorIndex;
  uint8_t Terminator;
};

using TGIFIdentifierCode = std::array<uint8_t, 8>;
using TGIFAuthenticationCode = std::array<uint8_t, 3>;

struct TGIFApplicationRec {
  TGIFIdentifierCode Identifier;
  TGIFAuthenticationCode Authentication;
};
#pragma pack(pop)

static_assert(sizeof(TLogicalScreenDescriptor) == 7);
static_assert(sizeof(TImageDescriptor) == 10);
static_assert(sizeof(TGIFGCERec) == 6);
static_assert(sizeof(TGIFApplicationRec) == 11);

// Storage of a colour table; its length is the capacity, not the number of colours in use.
using TColorMap = std::vector<TGIFColor>;

using TGIFWarning =
    std::function<void(TObject* Sender, TGIFSeverity Severity, const std::string& Message)>;

// ---------------------------------------------------------------------------------------------
// Colour tables

// A colour table of at most 256 colours.
class TGIFColorMap : public TPersistent {
 public:
  TGIFColorMap() = default;
  TGIFColorMap(const TGIFColorMap&) = delete;
  TGIFColorMap& operator=(const TGIFColorMap&) = delete;

  // 0 for no colours, else the smallest b >= 1 with 2^b >= Count.
  static int BitsPerPixelOfCount(int Count);
  static TGIFColor Color2RGB(TColor Color);
  static TColor RGB2Color(TGIFColor Color);

  void Assign(TPersistent* Source) override;

  void Clear();
  // Appends the colour and returns its index; "Color table overflow" when 256 are present.
  int Add(TColor Color);
  int AddUnique(TColor Color);
  // Searches upwards when Optimized (first match), downwards otherwise (last match); -1 if absent.
  int IndexOf(TColor Color) const;
  void Delete(int Index);

  // Reading a bad index warns and yields entry 0, or raises on an empty table.
  TColor Colors(int Index);
  void SetColors(int Index, TColor Color);

  // Both take at most 256 colours; a larger count raises "Color table overflow" and changes
  // nothing.
  void ImportColorMap(const TGIFColor* Map, int ACount);
  // Entries in blue, green, red, reserved order.
  void ImportColorTable(const TRGBQuad* Pal, int ACount);
  void ImportPalette(HPALETTE Palette);
  void ImportDIBColors(HDC Handle);
  // A new palette (owned by the caller) holding the colours; nullptr when the table is empty.
  HPALETTE ExportPalette() const;

  const TGIFColor* Data() const { return FColorMap.data(); }
  int Count() const { return FCount; }
  // Entries of storage held; grows by the rule of EnsureCapacity.
  int Capacity() const { return int(FColorMap.size()); }
  bool Optimized() const { return FOptimized; }
  void SetOptimized(bool Value) { FOptimized = Value; }
  int BitsPerPixel() const { return BitsPerPixelOfCount(FCount); }

  // The colours as 3-byte triples padded with black to 2^BitsPerPixel entries.
  void SaveToStream(TStream& Stream);

  virtual void Warning(TGIFSeverity Severity, const std::string& Message) = 0;
  // Tells the owner that the colours changed.
  virtual void Changed() = 0;

 private:
  void EnsureCapacity(int Needed);
  void CheckIndex(int Index) const;

  TColorMap FColorMap;
  int FCount = 0;
  bool FOptimized = false;
};

class TGIFGlobalColorMap : public TGIFColorMap {
 public:
  explicit TGIFGlobalColorMap(TGIFHeader* AHeader) : FHeader(AHeader) {}
  TGIFHeader* Header() const { return FHeader; }
  void Warning(TGIFSeverity Severity, const std::string& Message) override;
  void Changed() override;

 private:
  TGIFHeader* FHeader;
};

class TGIFLocalColorMap : public TGIFColorMap {
 public:
  explicit TGIFLocalColorMap(TGIFFrame* AFrame) : FFrame(AFrame) {}
  TGIFFrame* Frame() const { return FFrame; }
  void Warning(TGIFSeverity Severity, const std::string& Message) override;
  void Changed() override;

 private:
  TGIFFrame* FFrame;
};

// ---------------------------------------------------------------------------------------------
// Items and lists

// Base of every block of a GIF file; knows its image.
class TGIFItem : public TPersistent {
 public:
  explicit TGIFItem(TGIFImage* AImage) : FImage(AImage) {}
  TGIFItem(const TGIFItem&) = delete;
  TGIFItem& operator=(const TGIFItem&) = delete;

  TGIFImage* Image() const { return FImage; }
  virtual TGIFVersion Version() const { return gv87a; }

  virtual void SaveToStream(TStream& Stream) = 0;
  // Reading GIF files is not built: raises GIFException unless a block type implements it.
  virtual void LoadFromStream(TStream& Stream);
  void SaveToFile(const std::string& Filename);
  void LoadFromFile(const std::string& Filename);

 protected:
  // Reports to the image's Warning with this item as Sender.
  void Warning(TGIFSeverity Severity, const std::string& Message);

  TGIFImage* FImage;

 private:
  friend class TGIFList;

  // The list this item joined when it was created, and how many of that list's entries point at
  // it: lets that list find out in constant time that the item is not (or no longer) listed, so
  // that creating and freeing N items costs O(N), not O(N^2).
  TGIFList* FOwnerList = nullptr;
  uint32_t FListed = 0;
};

// Base of the owning lists. Deleting or clearing frees items; Remove and writing Items do not.
class TGIFList : public TPersistent {
 public:
  TGIFList() = default;
  ~TGIFList() override;
  TGIFList(const TGIFList&) = delete;
  TGIFList& operator=(const TGIFList&) = delete;

  // The index of Item, appending it first when it is not in the list yet.
  int Add(TGIFItem* Item);
  void Insert(int Index, TGIFItem* Item);
  // Takes the entry out of the list and frees its item.
  void Delete(int Index);
  void Clear();
  // Takes the first occurrence out without freeing it; its former index, or -1.
  int Remove(TGIFItem* Item);
  void Exchange(int Index1, int Index2);
  void Move(int CurIndex, int NewIndex);
  int IndexOf(const TGIFItem* Item) const;
  TGIFItem* First() const;
  TGIFItem* Last() const;

  TGIFItem* Items(int Index) const;
  // Replaces the pointer, freeing nothing.
  void SetItems(int Index, TGIFItem* Item);
  int Count() const { return int(FItems.size() - FHead); }
  std::span<TGIFItem* const> List() const { return {FItems.data() + FHead, size_t(Count())}; }

  virtual void Warning(TGIFSeverity Severity, const std::string& Message);
  virtual TGIFImage* Image() const = 0;
  // Writes every item in list order.
  virtual void SaveToStream(TStream& Stream);
  virtual void LoadFromStream(TStream& Stream);

 private:
  friend class TGIFFrame;
  friend class TGIFExtension;

  // An item created with this list as its owner joins it at the end.
  void Register(TGIFItem* Item);
  // Takes every entry of Item out (an item being freed).
  void Unregister(TGIFItem* Item);

  void CheckIndex(int Index) const;
  // Whether Item keeps the count of its entries here.
  bool Counts(const TGIFItem* Item) const { return Item && Item->FOwnerList == this; }
  void Listed(TGIFItem* Item, int Delta);
  // The index of the first entry of Item, or -1.
  int Find(const TGIFItem* Item) const;
  void EraseAt(int Index);

  // The entries are FItems[FHead..]: taking out the first entry (as Clear does for each item)
  // advances FHead instead of moving every other entry down.
  std::vector<TGIFItem*> FItems;
  size_t FHead = 0;
};

class TGIFImageList : public TGIFList {
 public:
  explicit TGIFImageList(TGIFImage* AImage) : FImage(AImage) {}
  TGIFFrame* Frames(int Index) const;
  TGIFImage* Image() const override { return FImage; }
  void SaveToStream(TStream& Stream) override;

 private:
  TGIFImage* FImage;
};

class TGIFExtensionList : public TGIFList {
 public:
  explicit TGIFExtensionList(TGIFFrame* AFrame) : FFrame(AFrame) {}
  TGIFExtension* Extensions(int Index) const;
  TGIFFrame* Frame() const { return FFrame; }
  TGIFImage* Image() const override;

 private:
  TGIFFrame* FFrame;
};

// ---------------------------------------------------------------------------------------------
// Header, frame, trailer

class TGIFHeader : public TGIFItem {
 public:
  // Creates the global colour map and clears the header. Without an image (GIFImage null) the
  // header stands alone, for a writer that writes frames on their own: it is written with the
  // version given, and a warning of its colour map raises when it is an error, else is dropped.
  explicit TGIFHeader(TGIFImage* GIFImage);

  void Assign(TPersistent* Source) override;
  TGIFVersion Version() const override;
  void SaveToStream(TStream& Stream) override;
  // The header of an image whose frames have that version, for frames written on their own.
  void SaveToStream(TStream& Stream, TGIFVersion Version);

  // Empties the global map and zeroes the logical screen descriptor.
  void Clear();
  // Recomputes the descriptor's PackedFields from the global map.
  void Prepare();

  int Width() const { return FLogicalScreenDescriptor.ScreenWidth; }
  void SetWidth(uint16_t Value) { FLogicalScreenDescriptor.ScreenWidth = Value; }
  int Height() const { return FLogicalScreenDescriptor.ScreenHeight; }
  void SetHeight(uint16_t Value) { FLogicalScreenDescriptor.ScreenHeight = Value; }
  uint8_t BackgroundColorIndex() const { return FLogicalScreenDescriptor.BackgroundColorIndex; }
  void SetBackgroundColorIndex(uint8_t Value);
  TColor BackgroundColor() const;
  void SetBackgroundColor(TColor Value);
  uint8_t AspectRatio() const { return FLogicalScreenDescriptor.AspectRatio; }
  void SetAspectRatio(uint8_t Value) { FLogicalScreenDescriptor.AspectRatio = Value; }
  TGIFGlobalColorMap* ColorMap() const { return FColorMap.get(); }
  int BitsPerPixel() const { return FColorMap->BitsPerPixel(); }
  int ColorResolution() const { return BitsPerPixel() - 1; }

  TLogicalScreenDescriptor& LogicalScreenDescriptor() { return FLogicalScreenDescriptor; }
  const TLogicalScreenDescriptor& LogicalScreenDescriptor() const {
    return FLogicalScreenDescriptor;
  }

 private:
  TLogicalScreenDescriptor FLogicalScreenDescriptor{};
  std::unique_ptr<TGIFGlobalColorMap> FColorMap;
};

class TGIFFrame : public TGIFItem {
 public:
  // Joins GIFImage->Images() at the end.
  explicit TGIFFrame(TGIFImage* GIFImage);
  // Leaves the image's frame list and frees its extensions, colour map and pixels.
  ~TGIFFrame() override;

  // Replaces the whole frame with a conversion of Source (a bitmap, a frame, a graphic).
  void Assign(TPersistent* Source) override;
  TGIFVersion Version() const override;
  void SaveToStream(TStream& Stream) override;
  // What precedes the image data: the extensions, the image descriptor and the local colour
  // table. Image data coded elsewhere follows them, at the code size CodeSize() announces.
  void SaveRecordsToStream(TStream& Stream);
  // The minimum code size the writer codes the pixels with (2 to 8).
  int CodeSize() const;

  // Frees every extension, the colour map and the pixels; bounds become 0, 0, 0, 0.
  void Clear();
  // Recomputes the image descriptor's PackedFields from the local map.
  void Prepare();
  // Sets the bounds. The sums Left + Width and Top + Height must lie in 0..65535, else "Invalid
  // image size" and nothing changes. A new size reallocates the pixels; the logical screen grows
  // to hold the frame.
  void ApplyBounds(int ALeft, int ATop, int AWidth, int AHeight);
  // The same bounds for a frame that writes only its records, around image data coded elsewhere
  // (SaveRecordsToStream): its pixels are freed instead of allocated.
  void ApplyRecordBounds(int ALeft, int ATop, int AWidth, int AHeight);
  // (Re)allocates Width x Height pixel bytes filled with the transparent index, or 0.
  void AllocateData();
  void FreeData();
  // Drops the cached bitmap, and keeps the pixels only LZW-compressed as the writer writes them,
  // so that a frame waiting to be saved costs little; any access to the pixels restores them.
  void Dormant();
  // The pixels are held compressed.
  bool Compressed() const { return !FCompressed.Bytes.empty(); }

  int Left() const { return FImageDescriptor.Left; }
  int Top() const { return FImageDescriptor.Top; }
  int Width() const { return FImageDescriptor.Width; }
  int Height() const { return FImageDescriptor.Height; }
  void SetLeft(int Value) { ApplyBounds(Value, Top(), Width(), Height()); }
  void SetTop(int Value) { ApplyBounds(Left(), Value, Width(), Height()); }
  void SetWidth(int Value) { ApplyBounds(Left(), Top(), Value, Height()); }
  void SetHeight(int Value) { ApplyBounds(Left(), Top(), Width(), Value); }
  TRect BoundsRect() const;
  TRect ClientRect() const { return TRect{0, 0, Width(), Height()}; }
  bool Interlaced() const { return FImageDescriptor.PackedFields & 0x40; }
  void SetInterlaced(bool Value);

  TGIFLocalColorMap* ColorMap() const { return FColorMap.get(); }
  // The local map when it has colours, else the global map when that has, else the local map.
  TGIFColorMap* ActiveColorMap() const;
  uint8_t* Data() {
    Restore();
    return FData.empty() ? nullptr : FData.data();
  }
  const uint8_t* Data() const {
    Restore();
    return FData.empty() ? nullptr : FData.data();
  }
  int64_t DataSize() const { return Compressed() ? FCompressed.Size : int64_t(FData.size()); }
  TGIFExtensionList* Extensions() const { return FExtensions.get(); }
  int BitsPerPixel() const { return FColorMap->BitsPerPixel(); }
  int ColorResolution() const { return BitsPerPixel() - 1; }
  bool Transparent() const;
  TGIFGraphicControlExtension* GraphicControlExtension() const { return FGCE; }
  bool Empty() const;

  // Row y of the pixels (allocated on demand). A frame whose descriptor was changed directly
  // without pixels of the new size raises rather than reach past them.
  uint8_t* Scanline(int y);
  uint8_t Pixels(int x, int y);
  void SetPixels(int x, int y, uint8_t Value);

  TImageDescriptor& ImageDescriptor() { return FImageDescriptor; }
  const TImageDescriptor& ImageDescriptor() const { return FImageDescriptor; }

  // The bitmap the pixels were imported from, kept by the importer; dropped whenever the pixels
  // or bounds change.
  bool HasBitmap() const { return FBitmap != nullptr; }
  TBitmap* Bitmap() const { return FBitmap.get(); }
  void SetBitmap(std::unique_ptr<TBitmap> Value) { FBitmap = std::move(Value); }

 private:
  friend class TGIFGraphicControlExtension;

  // The pixels compressed by Dormant, with what they were coded for: the writer uses them as
  // they are while those still hold.
  struct TCompressedData {
    std::vector<uint8_t> Bytes;  // the image-data section
    int Bits = 0, MaxColor = 0, Width = 0, Height = 0;
    bool Interlaced = false;
    int64_t Size = 0;  // pixel bytes
  };

  void SetBounds(int ALeft, int ATop, int AWidth, int AHeight, bool WithPixels);
  // The byte new pixels start with: the transparent index of a transparent frame, else 0.
  uint8_t FillIndex() const;
  // The code size and the colour limit the writer codes the pixels with.
  void CodeParameters(int& Bits, int& MaxColor) const;
  // Pixels held compressed back to bytes (a frame is restored before it changes or is read).
  void Restore() const;
  void DropBitmap() { FBitmap.reset(); }
  void DropCompressed() const { FCompressed = TCompressedData{}; }

  std::unique_ptr<TBitmap> FBitmap;
  mutable std::vector<uint8_t> FData;
  mutable TCompressedData FCompressed;
  std::unique_ptr<TGIFLocalColorMap> FColorMap;
  TImageDescriptor FImageDescriptor{};
  std::unique_ptr<TGIFExtensionList> FExtensions;
  TGIFGraphicControlExtension* FGCE = nullptr;
};

class TGIFTrailer : public TGIFItem {
 public:
  using TGIFItem::TGIFItem;
  void SaveToStream(TStream& Stream) override;
};

// ---------------------------------------------------------------------------------------------
// Extensions

// Base of extension blocks; joins its frame's Extensions at the end and leaves when deleted.
class TGIFExtension : public TGIFItem {
 public:
  explicit TGIFExtension(TGIFFrame* AFrame);
  ~TGIFExtension() override;

  TGIFFrame* Frame() const { return FFrame; }
  // Copies an extension of the same kind; anything else is the platform's assignment error.
  void Assign(TPersistent* Source) override;
  TGIFVersion Version() const override { return gv89a; }
  virtual uint8_t ExtensionType() const = 0;
  // The extension introducer and the label.
  void SaveToStream(TStream& Stream) override;

 protected:
  TGIFFrame* FFrame;
};

class TGIFGraphicControlExtension : public TGIFExtension {
 public:
  // Becomes the frame's graphic control extension unless the frame already has one (then warns).
  explicit TGIFGraphicControlExtension(TGIFFrame* AFrame);
  ~TGIFGraphicControlExtension() override;

  void Assign(TPersistent* Source) override;
  uint8_t ExtensionType() const override { return 0xF9; }
  void SaveToStream(TStream& Stream) override;

  bool Transparent() const { return FGCExtension.PackedFields & 0x01; }
  void SetTransparent(bool Value);
  bool UserInput() const { return FGCExtension.PackedFields & 0x02; }
  void SetUserInput(bool Value);
  TDisposalMethod Disposal() const;
  void SetDisposal(TDisposalMethod Value);
  uint16_t Delay() const { return FGCExtension.DelayTime; }
  void SetDelay(uint16_t Value) { FGCExtension.DelayTime = Value; }
  uint8_t TransparentColorIndex() const { return FGCExtension.TransparentColorIndex; }
  // Checked against the frame's active colour map (see the implementation).
  void SetTransparentColorIndex(uint8_t Value);
  TColor TransparentColor() const;
  void SetTransparentColor(TColor Value);

  const TGIFGCERec& GCExtension() const { return FGCExtension; }

 private:
  TGIFGCERec FGCExtension{};
};

class TGIFApplicationExtension : public TGIFExtension {
 public:
  explicit TGIFApplicationExtension(TGIFFrame* AFrame);
  TGIFApplicationExtension(TGIFFrame* AFrame, const TGIFApplicationRec& Ident);

  void Assign(TPersistent* Source) override;
  uint8_t ExtensionType() const override { return 0xFF; }
  // The block size, the identifier and authentication bytes, then the data sub-blocks.
  void SaveToStream(TStream& Stream) override;
  virtual void SaveSubBlocks(TStream& Stream) = 0;
  virtual void LoadSubBlocks(TStream& Stream);

  // Reading gives the 8 (or 3) stored bytes. Writing copies at most that many bytes, stopping at
  // a NUL, and fills the rest with blanks.
  std::string Identifier() const;
  void SetIdentifier(const std::string& Value);
  std::string Authentication() const;
  void SetAuthentication(const std::string& Value);
  const TGIFApplicationRec& Ident() const { return FIdent; }

 protected:
  TGIFApplicationRec FIdent{};
};

// The looping extension ("NETSCAPE2.0").
class TGIFAppExtNSLoop : public TGIFApplicationExtension {
 public:
  explicit TGIFAppExtNSLoop(TGIFFrame* AFrame);

  void Assign(TPersistent* Source) override;
  void SaveSubBlocks(TStream& Stream) override;

  // 0 repeats for ever.
  uint16_t Loops() const { return FLoops; }
  void SetLoops(uint16_t Value) { FLoops = Value; }
  // 0 is not written.
  uint32_t BufferSize() const { return FBufferSize; }
  void SetBufferSize(uint32_t Value) { FBufferSize = Value; }

 private:
  uint16_t FLoops = 0;
  uint32_t FBufferSize = 0;
};

// Blocks that only a GIF reader fills. Reading is not built, so they hold no content and raise
// GIFException when asked to write themselves.
class TGIFUnknownAppExtension : public TGIFApplicationExtension {
 public:
  using TGIFApplicationExtension::TGIFApplicationExtension;
  void SaveSubBlocks(TStream& Stream) override;
};

class TGIFTextExtension : public TGIFExtension {
 public:
  using TGIFExtension::TGIFExtension;
  uint8_t ExtensionType() const override { return 0x01; }
  void SaveToStream(TStream& Stream) override;
};

class TGIFCommentExtension : public TGIFExtension {
 public:
  using TGIFExtension::TGIFExtension;
  uint8_t ExtensionType() const override { return 0xFE; }
  void SaveToStream(TStream& Stream) override;
};

// ---------------------------------------------------------------------------------------------
// The image

class TGIFImage : public TGraphic {
 public:
  TGIFImage();
  ~TGIFImage() override;
  TGIFImage(const TGIFImage&) = delete;
  TGIFImage& operator=(const TGIFImage&) = delete;

  // Frees every frame, empties the global map and the logical screen, then Changed.
  void Clear();
  // Adds the frames made from a bitmap, a frame or another image; the last frame added.
  TGIFFrame* Add(TPersistent* Source);
  // With one frame and no global colours, the frame's local map becomes the global map.
  void Pack();

  // With OnWarning set it alone is told; otherwise gsError raises and the rest is dropped.
  virtual void Warning(TObject* Sender, TGIFSeverity Severity, const std::string& Message);
  // Marks the image modified and raises OnChange.
  void Changed(TObject* Sender) override;

  // gvUnknown without frames, else the highest frame version.
  TGIFVersion Version() const;
  int BitsPerPixel() const;
  int ColorResolution() const;

  bool Empty() const override;
  int Width() const override { return FHeader->Width(); }
  int Height() const override { return FHeader->Height(); }
  // The logical screen size: 0 for a value outside 0..65535, never less than any frame reaches.
  void SetWidth(int Value) override;
  void SetHeight(int Value) override;

  uint8_t BackgroundColorIndex() const { return FHeader->BackgroundColorIndex(); }
  void SetBackgroundColorIndex(uint8_t Value);
  TColor BackgroundColor() const { return FHeader->BackgroundColor(); }
  void SetBackgroundColor(TColor Value);
  uint8_t AspectRatio() const { return FHeader->AspectRatio(); }
  void SetAspectRatio(uint8_t Value);

  TColorReduction ColorReduction() const { return FColorReduction; }
  void SetColorReduction(TColorReduction Value) { FColorReduction = Value; }
  int ReductionBits() const { return FReductionBits; }
  // 3..8, else "Invalid Bits Per Pixel value".
  void SetReductionBits(int Value);
  TDitherMode DitherMode() const { return FDitherMode; }
  void SetDitherMode(TDitherMode Value) { FDitherMode = Value; }
  // Playback speed in percent (display only), clamped to 0..1000.
  int AnimationSpeed() const { return FAnimationSpeed; }
  void SetAnimationSpeed(int Value);

  TGIFImageList* Images() const { return FImages.get(); }
  TGIFHeader* Header() const { return FHeader.get(); }
  TGIFGlobalColorMap* GlobalColorMap() const { return FHeader->ColorMap(); }

  void LoadFromStream(TStream& Stream) override;
  void SaveToStream(TStream& Stream) override;

  TGIFWarning OnWarning;

 private:
  void ClearContent();

  std::unique_ptr<TGIFHeader> FHeader;
  std::unique_ptr<TGIFImageList> FImages;
  TColorReduction FColorReduction = rmQuantize;
  int FReductionBits = 8;
  TDitherMode FDitherMode = dmFloydSteinberg;
  int FAnimationSpeed = 100;
};
