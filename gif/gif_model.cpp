/*
 * Keeps a GIF image in memory: colour tables, owning lists of items, the logical screen header,
 * frames with their pixel bytes, and their extension blocks. TGIFImage owns the header and the
 * frame list. Each frame registers itself in that list when built and unregisters when destroyed,
 * and each extension does the same in its frame's list, so deleting through a list and destroying
 * an item always leave the list consistent. A frame's pixels live either raw in FData or
 * LZW-compressed after Dormant, and Restore decodes them again on demand. Changing a frame's
 * bounds grows the image's logical screen. Every reading entry point raises.
 */
#include "gif/gif_model.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <typeinfo>

#include "gif/lzw.h"
#include "gif/palettes.h"
#include "platform/interlace.h"

namespace {

// The GIF ceiling on table entries; Add, ImportColorMap, ImportColorTable and EnsureCapacity all
// stop here, so an index always fits in a byte.
constexpr int kMaxColors = 256;
// Largest value of the 16-bit descriptor fields. SetBounds rejects anything above it, and the
// image's SetWidth and SetHeight turn such a value into 0.
constexpr int kMaxDimension = 65535;

// Pixel bytes, all Fill; a failed allocation is the platform's out-of-memory error, said as
// memory (not "storage", which reads as a full disk).
std::vector<uint8_t> FilledPixels(size_t Count, uint8_t Fill) {
  // Both failures carry the same byte count, so the message shows the size asked for.
  auto outOfMemory = [Count] {
    return EOutOfMemory(Format("Out of memory for %llu bytes of frame pixels",
                               static_cast<unsigned long long>(Count)));
  };
  try {
    // Count can reach 65535 * 65535 bytes, about 4.3 GB, so both a plain allocation failure and a
    // size beyond max_size (length_error) are possible.
    return std::vector<uint8_t>(Count, Fill);
  } catch (const std::bad_alloc&) {
    throw outOfMemory();
  } catch (const std::length_error&) {
    throw outOfMemory();
  }
}

// Loading a file, stream, list or application sub-blocks always ends here. LoadFromFile therefore
// opens the file first and only then raises.
[[noreturn]] void ReadingNotBuilt() {
  throw GIFException("Reading GIF files is not supported");
}

// Copies at most Size bytes of Value, stopping at a NUL, and fills the rest with blanks.
template <size_t Size>
void StoreBlankPadded(std::array<uint8_t, Size>& Field, const std::string& Value) {
  // Example with Size 8: "AB" is stored as "AB" followed by six blanks, "A\0B" as "A" and seven
  // blanks, and a nine-character value loses its last character.
  Field.fill(' ');
  for (size_t i = 0; i < Size && i < Value.size() && Value[i] != '\0'; ++i)
    Field[i] = uint8_t(Value[i]);
}

// Returns all Size bytes with the padding included, so storing "AB" into an 8-byte field reads
// back as "AB" plus six blanks.
template <size_t Size>
std::string StoredText(const std::array<uint8_t, Size>& Field) {
  return std::string(Field.begin(), Field.end());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TGIFColorMap

int TGIFColorMap::BitsPerPixelOfCount(int Count) {
  // The smallest bit count whose power of two holds Count, and at least 1. Examples: 1 and 2 give
  // 1, 3 gives 2, 17 gives 5, 256 gives 8. An empty or negative count gives 0.
  if (Count <= 0) return 0;
  int bits = 1;
  for (int p = 2; p < Count; p *= 2) ++bits;
  return bits;
}

TGIFColor TGIFColorMap::Color2RGB(TColor Color) {
  return TGIFColor{GetRValue(Color), GetGValue(Color), GetBValue(Color)};
}

TColor TGIFColorMap::RGB2Color(TGIFColor Color) {
  return RGBColor(Color.Red, Color.Green, Color.Blue);
}

// Takes the entries and the sorted flag of another colour table. Any other source goes to
// TPersistent::Assign.
void TGIFColorMap::Assign(TPersistent* Source) {
  if (Source == this) return;
  if (auto* src = dynamic_cast<TGIFColorMap*>(Source)) {
    ImportColorMap(src->Data(), src->Count());
    FOptimized = src->Optimized();
    Changed();
    return;
  }
  TPersistent::Assign(Source);
}

void TGIFColorMap::Clear() {
  // Swapping with an empty vector frees the storage as well as the entries, so a cleared table
  // starts again at 16 slots.
  TColorMap().swap(FColorMap);
  FCount = 0;
  FOptimized = false;
}

// Storage grows to 16 entries at first, then to the need plus 31, never beyond 256.
void TGIFColorMap::EnsureCapacity(int Needed) {
  if (int(FColorMap.size()) >= Needed) return;
  // Examples: a need of 1 gives 16 slots, 17 gives 48, and 240 gives 256 rather than 271.
  int length = Needed <= 16 ? 16 : std::min(Needed + 31, kMaxColors);
  FColorMap.resize(size_t(length));
}

void TGIFColorMap::CheckIndex(int Index) const {
  if (Index < 0 || Index >= FCount) throw GIFException("Invalid color index");
}

int TGIFColorMap::Add(TColor Color) {
  // A full table of 256 raises rather than growing. Appending marks the table unsorted, because
  // the new entry breaks any order it had.
  if (FCount >= kMaxColors) throw GIFException("Color table overflow");
  EnsureCapacity(FCount + 1);
  FColorMap[size_t(FCount)] = Color2RGB(Color);
  int index = FCount++;
  FOptimized = false;
  Changed();
  return index;
}

// Returns the existing index when the colour is already present, so repeated calls never grow the
// table with copies of one colour.
int TGIFColorMap::AddUnique(TColor Color) {
  int index = IndexOf(Color);
  return index >= 0 ? index : Add(Color);
}

int TGIFColorMap::IndexOf(TColor Color) const {
  TGIFColor rgb = Color2RGB(Color);
  // A sorted table is searched from the front, so the first of equal entries wins.
  if (FOptimized) {
    for (int i = 0; i < FCount; ++i)
      if (FColorMap[size_t(i)] == rgb) return i;
  } else {
    // An unsorted table is searched from the end: the last of equal entries wins.
    for (int i = FCount - 1; i >= 0; --i)
      if (FColorMap[size_t(i)] == rgb) return i;
  }
  // Not found; AddUnique relies on this to append.
  return -1;
}

void TGIFColorMap::Delete(int Index) {
  CheckIndex(Index);
  // Entries after Index move down one place, and the storage keeps its size.
  std::copy(FColorMap.begin() + Index + 1, FColorMap.begin() + FCount, FColorMap.begin() + Index);
  --FCount;
  FOptimized = false;
  Changed();
}

TColor TGIFColorMap::Colors(int Index) {
  // An out-of-range index only warns and reads entry 0 instead. Raising happens only when the
  // table is empty.
  if (Index < 0 || Index >= FCount) {
    Warning(gsWarning, "Invalid color index");
    if (FCount == 0) throw GIFException("Color table is empty");
    Index = 0;
  }
  return RGB2Color(FColorMap[size_t(Index)]);
}

void TGIFColorMap::SetColors(int Index, TColor Color) {
  CheckIndex(Index);
  FColorMap[size_t(Index)] = Color2RGB(Color);
  Changed();
}

void TGIFColorMap::ImportColorMap(const TGIFColor* Map, int ACount) {
  if (ACount < 0 || ACount > kMaxColors) throw GIFException("Color table overflow");
  // Copied aside first: Map may point into this table's own storage.
  TColorMap colors(Map, Map + ACount);
  Clear();
  // An empty import leaves the table cleared and does not call Changed. The sorted flag stays
  // false either way, and Assign sets it afterwards.
  if (ACount == 0) return;
  EnsureCapacity(ACount);
  std::copy(colors.begin(), colors.end(), FColorMap.begin());
  FCount = ACount;
  Changed();
}

void TGIFColorMap::ImportColorTable(const TRGBQuad* Pal, int ACount) {
  if (ACount < 0 || ACount > kMaxColors) throw GIFException("Color table overflow");
  TColorMap colors(size_t(ACount), TGIFColor{});
  // Only the red, green and blue bytes are taken; the quad's reserved byte is dropped.
  for (int i = 0; i < ACount; ++i)
    colors[size_t(i)] = TGIFColor{Pal[i].rgbRed, Pal[i].rgbGreen, Pal[i].rgbBlue};
  ImportColorMap(colors.data(), ACount);
}

void TGIFColorMap::ImportPalette(HPALETTE Palette) {
  Clear();
  TPaletteEntry entries[kMaxColors];
  // At most 256 entries are read. A count of zero or less leaves the table empty.
  int n = int(GetPaletteEntries(Palette, 0, kMaxColors, entries));
  if (n <= 0) return;
  EnsureCapacity(n);
  for (int i = 0; i < n; ++i)
    FColorMap[size_t(i)] = TGIFColor{entries[i].peRed, entries[i].peGreen, entries[i].peBlue};
  FCount = n;
  Changed();
}

void TGIFColorMap::ImportDIBColors(HDC Handle) {
  TRGBQuad quads[kMaxColors];
  // Reads the colour table of the DIB selected into the device context; a count of 0 yields an
  // empty table.
  int n = int(GetDIBColorTable(Handle, 0, kMaxColors, quads));
  ImportColorTable(quads, n);
  Changed();
}

HPALETTE TGIFColorMap::ExportPalette() const {
  // Returns no palette for an empty table. Otherwise each entry is marked PC_NOCOLLAPSE, and the
  // count is at most 256, within TMaxLogPalette.
  if (FCount == 0) return nullptr;
  TMaxLogPalette pal;
  pal.palVersion = 0x300;
  pal.palNumEntries = uint16_t(FCount);
  for (int i = 0; i < FCount; ++i) {
    const TGIFColor& c = FColorMap[size_t(i)];
    pal.palPalEntry[i] = TPaletteEntry{c.Red, c.Green, c.Blue, PC_NOCOLLAPSE};
  }
  return CreatePalette(pal);
}

void TGIFGlobalColorMap::Warning(TGIFSeverity Severity, const std::string& Message) {
  // A header with no image only raises for errors; warnings are dropped.
  if (TGIFImage* image = FHeader->Image())
    image->Warning(this, Severity, Message);
  else if (Severity == gsError)
    throw GIFException(Message);
}

// The image keeps no device palette, so there is nothing to drop.
void TGIFGlobalColorMap::Changed() {}

void TGIFLocalColorMap::Warning(TGIFSeverity Severity, const std::string& Message) {
  FFrame->Image()->Warning(this, Severity, Message);
}

// The frame keeps no device palette; its cached bitmap stays valid with the colours it was made
// from.
void TGIFLocalColorMap::Changed() {}

// ---------------------------------------------------------------------------------------------
// TGIFItem

void TGIFItem::LoadFromStream(TStream&) {
  ReadingNotBuilt();
}

void TGIFItem::SaveToFile(const std::string& Filename) {
  // fmCreate creates the file, or truncates an existing one, before anything is written.
  TFileStream stream(Filename, fmCreate);
  SaveToStream(stream);
}

void TGIFItem::LoadFromFile(const std::string& Filename) {
  TFileStream stream(Filename, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(stream);
}

void TGIFItem::Warning(TGIFSeverity Severity, const std::string& Message) {
  // Routed through the owning image, where OnWarning decides. Without an image only errors raise.
  if (FImage)
    FImage->Warning(this, Severity, Message);
  else if (Severity == gsError)
    throw GIFException(Message);  // a header standing alone
}

// ---------------------------------------------------------------------------------------------
// TGIFList

TGIFList::~TGIFList() {
  // The list owns its items: every item still listed is deleted.
  Clear();
}

void TGIFList::CheckIndex(int Index) const {
  if (Index < 0 || Index >= Count())
    throw EListError(Format("List index out of bounds (%d)", Index));
}

void TGIFList::Listed(TGIFItem* Item, int Delta) {
  // FListed counts how often the item sits in this list, kept only for items Counts accepts. Find
  // and Unregister rely on it being exact.
  if (Counts(Item)) Item->FListed = uint32_t(int64_t(Item->FListed) + Delta);
}

int TGIFList::Find(const TGIFItem* Item) const {
  const TGIFItem* const* items = FItems.data() + FHead;
  const int count = Count();
  if (Counts(Item)) {
    // A count of zero answers without scanning.
    if (Item->FListed == 0) return -1;
    if (Item->FListed == 1) {
      // The only entry: searched from both ends at once, so an item near either end (the newest,
      // or the first of a list being emptied) is found at once.
      for (int lo = 0, hi = count - 1; lo <= hi; ++lo, --hi) {
        if (items[lo] == Item) return lo;
        if (items[hi] == Item) return hi;
      }
      return -1;
    }
  }
  // Items without a count, or listed more than once, are found by a plain scan from the front,
  // which returns the first occurrence.
  for (int i = 0; i < count; ++i)
    if (items[i] == Item) return i;
  return -1;
}

void TGIFList::EraseAt(int Index) {
  // Entries live at FItems[FHead + i]; the slots before FHead are dead. Example: with 100 entries,
  // erasing index 10 moves 10 pointers instead of 89.
  const size_t at = FHead + size_t(Index);
  if (Index < Count() / 2) {
    // Nearer the front: the entries before it move up one place.
    std::move_backward(FItems.begin() + ptrdiff_t(FHead), FItems.begin() + ptrdiff_t(at),
                       FItems.begin() + ptrdiff_t(at) + 1);
    ++FHead;
  } else {
    FItems.erase(FItems.begin() + ptrdiff_t(at));
  }
  // Once every entry is gone the vector is reset, so the dead prefix does not survive into the
  // next use.
  if (FHead == FItems.size()) {
    FItems.clear();
    FHead = 0;
  } else if (FHead > 32 && FHead > FItems.size() - FHead) {
    // More room unused at the front than entries: moved down once, amortised constant.
    FItems.erase(FItems.begin(), FItems.begin() + ptrdiff_t(FHead));
    FHead = 0;
  }
}

int TGIFList::Add(TGIFItem* Item) {
  // Add never duplicates; it returns the index the item already has.
  int index = Find(Item);
  if (index >= 0) return index;
  FItems.push_back(Item);
  Listed(Item, +1);
  return Count() - 1;
}

void TGIFList::Register(TGIFItem* Item) {
  // Called from the frame and extension constructors; the count is reset before the one Add that
  // lists it.
  Item->FOwnerList = this;
  Item->FListed = 0;
  Add(Item);
}

void TGIFList::Unregister(TGIFItem* Item) {
  // Every occurrence is removed, since Insert and SetItems can list an item more than once.
  while (Remove(Item) >= 0) {
  }
}

void TGIFList::Insert(int Index, TGIFItem* Item) {
  if (Index < 0 || Index > Count())
    throw EListError(Format("List index out of bounds (%d)", Index));
  // At the front, a dead slot is reused in constant time. Unlike Add, Insert does not check for
  // duplicates.
  if (Index == 0 && FHead > 0)
    FItems[--FHead] = Item;
  else
    FItems.insert(FItems.begin() + ptrdiff_t(FHead) + Index, Item);
  Listed(Item, +1);
}

void TGIFList::Delete(int Index) {
  CheckIndex(Index);
  TGIFItem* item = FItems[FHead + size_t(Index)];
  // The entry leaves the list before the item is deleted. The item's destructor calls Unregister
  // on this list, which must not find it again or it would remove a second entry.
  EraseAt(Index);
  Listed(item, -1);
  delete item;
}

void TGIFList::Clear() {
  // From the front, one at a time: each item is freed while the ones after it are still listed.
  while (Count() > 0) Delete(0);
}

int TGIFList::Remove(TGIFItem* Item) {
  // Removes only the first occurrence and does not delete the item. It returns the former index,
  // or -1.
  int index = Find(Item);
  if (index >= 0) {
    EraseAt(index);
    Listed(Item, -1);
  }
  return index;
}

void TGIFList::Exchange(int Index1, int Index2) {
  CheckIndex(Index1);
  CheckIndex(Index2);
  std::swap(FItems[FHead + size_t(Index1)], FItems[FHead + size_t(Index2)]);
}

void TGIFList::Move(int CurIndex, int NewIndex) {
  if (CurIndex == NewIndex) return;
  CheckIndex(CurIndex);
  CheckIndex(NewIndex);
  auto first = FItems.begin() + ptrdiff_t(FHead);
  // Example on [a,b,c,d]: moving 1 to 3 gives [a,c,d,b], and moving 3 to 1 gives [a,d,b,c].
  if (CurIndex < NewIndex)
    std::rotate(first + CurIndex, first + CurIndex + 1, first + NewIndex + 1);
  else
    std::rotate(first + NewIndex, first + CurIndex, first + CurIndex + 1);
}

int TGIFList::IndexOf(const TGIFItem* Item) const {
  return Find(Item);
}

TGIFItem* TGIFList::First() const {
  return Items(0);
}

TGIFItem* TGIFList::Last() const {
  return Items(Count() - 1);
}

TGIFItem* TGIFList::Items(int Index) const {
  CheckIndex(Index);
  return FItems[FHead + size_t(Index)];
}

void TGIFList::SetItems(int Index, TGIFItem* Item) {
  CheckIndex(Index);
  // The old item is not deleted, only uncounted; ownership of it passes to the caller.
  TGIFItem*& entry = FItems[FHead + size_t(Index)];
  Listed(entry, -1);
  entry = Item;
  Listed(Item, +1);
}

void TGIFList::Warning(TGIFSeverity Severity, const std::string& Message) {
  Image()->Warning(this, Severity, Message);
}

void TGIFList::LoadFromStream(TStream&) {
  ReadingNotBuilt();
}

TGIFFrame* TGIFImageList::Frames(int Index) const {
  // The static cast holds because only frames register in the image list.
  return static_cast<TGIFFrame*>(Items(Index));
}

TGIFExtension* TGIFExtensionList::Extensions(int Index) const {
  return static_cast<TGIFExtension*>(Items(Index));
}

TGIFImage* TGIFExtensionList::Image() const {
  return FFrame->Image();
}

// ---------------------------------------------------------------------------------------------
// TGIFHeader

TGIFHeader::TGIFHeader(TGIFImage* GIFImage)
    : TGIFItem(GIFImage), FColorMap(std::make_unique<TGIFGlobalColorMap>(this)) {
  // Empties the colour table and zeroes every screen descriptor field.
  Clear();
}

void TGIFHeader::Assign(TPersistent* Source) {
  if (Source == this) return;
  // Takes the screen descriptor fields and colours of another header, but not its image.
  if (auto* src = dynamic_cast<TGIFHeader*>(Source)) {
    FColorMap->Assign(src->ColorMap());
    FLogicalScreenDescriptor.ScreenWidth = src->FLogicalScreenDescriptor.ScreenWidth;
    FLogicalScreenDescriptor.ScreenHeight = src->FLogicalScreenDescriptor.ScreenHeight;
    FLogicalScreenDescriptor.PackedFields = src->FLogicalScreenDescriptor.PackedFields;
    FLogicalScreenDescriptor.BackgroundColorIndex =
        src->FLogicalScreenDescriptor.BackgroundColorIndex;
    FLogicalScreenDescriptor.AspectRatio = src->FLogicalScreenDescriptor.AspectRatio;
    return;
  }
  // A colour table as source resets the header, which then holds only those colours.
  if (auto* map = dynamic_cast<TGIFColorMap*>(Source)) {
    Clear();
    FColorMap->Assign(map);
    return;
  }
  TGIFItem::Assign(Source);
}

TGIFVersion TGIFHeader::Version() const {
  // The sorted flag and the aspect ratio are GIF89a fields, so either one needs that version.
  return FColorMap->Optimized() || AspectRatio() != 0 ? gv89a : gv87a;
}

void TGIFHeader::Clear() {
  FColorMap->Clear();
  FLogicalScreenDescriptor = TLogicalScreenDescriptor{};
}

void TGIFHeader::Prepare() {
  // With no colours the bit count is 0, so both 3-bit fields come out as all ones.
  unsigned bits = unsigned(FColorMap->BitsPerPixel() - 1);
  uint8_t packed = 0;
  // Bit 0x80 says a global table follows and 0x08 that it is sorted. The bit count minus one goes
  // both into bits 4 to 6 (colour resolution) and bits 0 to 2 (table size).
  if (FColorMap->Count() > 0) {
    packed = 0x80;
    if (FColorMap->Optimized()) packed |= 0x08;
  }
  packed |= uint8_t((bits << 4) & 0x70);
  packed |= uint8_t(bits & 0x07);
  FLogicalScreenDescriptor.PackedFields = packed;
}

void TGIFHeader::SetBackgroundColorIndex(uint8_t Value) {
  // With an empty table any index is kept; with colours, an index past the end warns and becomes
  // 0.
  if (FColorMap->Count() > 0 && Value >= FColorMap->Count()) {
    Warning(gsWarning, "Invalid color index");
    Value = 0;
  }
  FLogicalScreenDescriptor.BackgroundColorIndex = Value;
  if (FImage) FImage->Changed(this);
}

TColor TGIFHeader::BackgroundColor() const {
  // Raises when the global table is empty, through Colors.
  return FColorMap->Colors(BackgroundColorIndex());
}

void TGIFHeader::SetBackgroundColor(TColor Value) {
  // The cast cannot lose bits, since AddUnique returns at most 255 and Add raises at 256.
  SetBackgroundColorIndex(uint8_t(FColorMap->AddUnique(Value)));
}

// ---------------------------------------------------------------------------------------------
// TGIFFrame

TGIFFrame::TGIFFrame(TGIFImage* GIFImage)
    : TGIFItem(GIFImage),
      FColorMap(std::make_unique<TGIFLocalColorMap>(this)),
      FExtensions(std::make_unique<TGIFExtensionList>(this)) {
  // 0x2C is the GIF image separator byte. Registering here lists the frame in its image as soon as
  // it exists.
  FImageDescriptor.Separator = 0x2C;
  GIFImage->Images()->Register(this);
}

TGIFFrame::~TGIFFrame() {
  // No entry may outlive the frame.
  FImage->Images()->Unregister(this);
  Clear();
}

TGIFVersion TGIFFrame::Version() const {
  // A sorted local table needs 89a. Otherwise the highest version of any extension wins, stopping
  // at 89a.
  if (FColorMap->Optimized()) return gv89a;
  TGIFVersion version = gv87a;
  for (TGIFItem* ext : FExtensions->List()) {
    version = std::max(version, ext->Version());
    if (version == gv89a) break;
  }
  return version;
}

void TGIFFrame::Clear() {
  // Extensions go first; the destructor of each graphic control block clears FGCE. After that
  // FillIndex no longer reads a transparency index when ApplyBounds resizes the pixels to none.
  FExtensions->Clear();
  FColorMap->Clear();
  FreeData();
  ApplyBounds(0, 0, 0, 0);
  FGCE = nullptr;
  DropBitmap();
}

void TGIFFrame::Prepare() {
  // Keeps the interlace bit (0x40) and the 0x10 bit. Then 0x80 marks a local table, 0x20 marks it
  // sorted, and the low three bits give its size. An empty table leaves those bits zero.
  uint8_t packed = FImageDescriptor.PackedFields & 0x50;
  if (FColorMap->Count() > 0) {
    packed |= 0x80;
    if (FColorMap->Optimized()) packed |= 0x20;
    packed = uint8_t((packed & ~0x07) | ((FColorMap->BitsPerPixel() - 1) & 0x07));
  }
  FImageDescriptor.PackedFields = packed;
}

void TGIFFrame::ApplyBounds(int ALeft, int ATop, int AWidth, int AHeight) {
  // Resizes the pixel buffer to match the new size.
  SetBounds(ALeft, ATop, AWidth, AHeight, true);
}

void TGIFFrame::ApplyRecordBounds(int ALeft, int ATop, int AWidth, int AHeight) {
  // Frees the pixels: only the descriptor changes.
  SetBounds(ALeft, ATop, AWidth, AHeight, false);
}

void TGIFFrame::SetBounds(int ALeft, int ATop, int AWidth, int AHeight, bool WithPixels) {
  auto inRange = [](int v) { return v >= 0 && v <= kMaxDimension; };
  // Every value and both far edges must lie in 0..65535. Example: Left 65000 with Width 600
  // reaches 65600 and raises before anything changes.
  if (!inRange(ALeft) || !inRange(ATop) || !inRange(AWidth) || !inRange(AHeight) ||
      !inRange(ALeft + AWidth) || !inRange(ATop + AHeight))
    throw GIFException("Invalid image size");
  if (!WithPixels) {
    FreeData();
  } else if (AWidth != Width() || AHeight != Height()) {
    // The new pixels are had before anything is stored, so a failed allocation changes nothing.
    std::vector<uint8_t> data = FilledPixels(size_t(AWidth) * size_t(AHeight), FillIndex());
    DropBitmap();
    DropCompressed();
    FData.swap(data);
  }
  // The descriptor is stored before the screen grows, because the image's SetWidth and SetHeight
  // take the largest edge over all frames, this one included.
  FImageDescriptor.Left = uint16_t(ALeft);
  FImageDescriptor.Top = uint16_t(ATop);
  FImageDescriptor.Width = uint16_t(AWidth);
  FImageDescriptor.Height = uint16_t(AHeight);

  bool warn = false;
  if (FImage->Width() < ALeft + AWidth) {
    // Only a screen that already had a size warns. Example: a 0 x 0 screen grows to a first 120 x
    // 80 frame silently, while a 100 x 100 screen growing to 120 warns.
    warn = FImage->Width() > 0;
    FImage->SetWidth(ALeft + AWidth);
  }
  if (FImage->Height() < ATop + AHeight) {
    warn = warn || FImage->Height() > 0;
    FImage->SetHeight(ATop + AHeight);
  }
  if (warn) Warning(gsWarning, "Image exceeds Logical Screen size");
}

uint8_t TGIFFrame::FillIndex() const {
  // New pixels start at the transparency index, so unpainted area stays transparent; otherwise
  // they start at 0.
  return Transparent() ? FGCE->TransparentColorIndex() : 0;
}

void TGIFFrame::AllocateData() {
  // The buffer is made before the cached bitmap and compressed form are dropped, so a failed
  // allocation leaves the frame untouched.
  std::vector<uint8_t> data = FilledPixels(size_t(Width()) * size_t(Height()), FillIndex());
  DropBitmap();
  DropCompressed();
  FData.swap(data);
}

void TGIFFrame::FreeData() {
  std::vector<uint8_t>().swap(FData);
  DropCompressed();
  DropBitmap();
}

void TGIFFrame::CodeParameters(int& Bits, int& MaxColor) const {
  // Without local colours the frame is drawn with the global table; the image's widest table
  // then bounds the code size and 2^bits the indices.
  const bool local = FColorMap->Count() > 0;
  Bits = local ? FColorMap->BitsPerPixel() : FImage->BitsPerPixel();
  // Example: no local colours and an image BitsPerPixel of 5 give indices below 32.
  MaxColor = local ? FColorMap->Count() : 1 << Bits;
}

int TGIFFrame::CodeSize() const {
  int bits, maxColor;
  CodeParameters(bits, maxColor);
  // Clamped to 2..8, so a 1-bit table still codes with 2 bits, the GIF minimum.
  return std::clamp(bits, 2, 8);
}

void TGIFFrame::Dormant() {
  DropBitmap();
  // Skips a frame that is already compressed, is empty, or has fewer bytes than Width * Height,
  // since decoding would need the full area.
  if (Compressed() || Empty() || DataSize() < int64_t(Width()) * Height()) return;
  TCompressedData c;
  CodeParameters(c.Bits, c.MaxColor);
  c.Width = Width();
  c.Height = Height();
  c.Interlaced = Interlaced();
  c.Size = int64_t(FData.size());
  try {
    TAppendStream stream(c.Bytes);
    TLZWEncoder encoder;
    encoder.Compress(stream, uint8_t(c.Bits), c.Width, c.Height, c.Interlaced, FData.data(),
                     c.MaxColor);
  } catch (const GIFException&) {
    // The raw pixels stay as they are when compression fails.
    return;  // pixels the writer refuses stay as they are, for the save to report
  }
  // Only what can be restored replaces the pixels; the rest of a longer buffer is kept too.
  if (c.Size != int64_t(c.Width) * c.Height) return;
  c.Bytes.shrink_to_fit();
  FCompressed = std::move(c);
  std::vector<uint8_t>().swap(FData);
}

void TGIFFrame::Restore() const {
  // Restore is const but replaces the pixel buffer. Scanline and frame copying call it before
  // reading pixels.
  if (!Compressed()) return;
  std::vector<uint8_t> coded(size_t(FCompressed.Size));
  // On damaged data it raises and keeps the compressed form, so nothing is lost.
  if (!DecodeImageData(FCompressed.Bytes.data(), FCompressed.Bytes.size(), coded.data(),
                       coded.size()))
    throw GIFException("Compressed frame data is damaged");
  if (FCompressed.Interlaced) {
    // The rows come in their stored order (interlace.h).
    std::vector<uint8_t> rows(coded.size());
    const size_t w = size_t(FCompressed.Width);
    TStoredRowOrder order(uint32_t(FCompressed.Height), true);
    // Stored row r is copied to the display row that order.Next gives, so FData always holds the
    // rows top to bottom.
    for (int32_t r = 0; r < FCompressed.Height; ++r)
      std::memcpy(rows.data() + size_t(order.Next()) * w, coded.data() + size_t(r) * w, w);
    coded.swap(rows);
  }
  FData.swap(coded);
  DropCompressed();
}

TRect TGIFFrame::BoundsRect() const {
  // Right and bottom are exclusive: one past the last pixel.
  return TRect{Left(), Top(), Left() + Width(), Top() + Height()};
}

void TGIFFrame::SetInterlaced(bool Value) {
  if (Value)
    FImageDescriptor.PackedFields |= 0x40;
  else
    FImageDescriptor.PackedFields &= uint8_t(~0x40);
}

TGIFColorMap* TGIFFrame::ActiveColorMap() const {
  // Local colours win; otherwise the global table; with both empty, the empty local table, so
  // callers always get a table.
  if (FColorMap->Count() > 0) return FColorMap.get();
  if (FImage->GlobalColorMap()->Count() > 0) return FImage->GlobalColorMap();
  return FColorMap.get();
}

bool TGIFFrame::Transparent() const {
  return FGCE && FGCE->Transparent();
}

bool TGIFFrame::Empty() const {
  // A compressed frame counts as filled even though FData is empty.
  return (FData.empty() && !Compressed()) || Width() == 0 || Height() == 0;
}

uint8_t* TGIFFrame::Scanline(int y) {
  if (y < 0 || y >= Height()) throw GIFException("Invalid pixel coordinates");
  // Decodes a compressed frame, and gives a frame that has a size but no pixels a zero-filled
  // buffer. The returned pointer is valid only until the buffer is replaced by a resize, Dormant
  // or FreeData.
  Restore();
  if (FData.empty()) AllocateData();
  if (FData.empty()) throw GIFException("Image is empty");
  // A buffer shorter than the rows its size claims raises rather than reading past its end.
  if ((size_t(y) + 1) * size_t(Width()) > FData.size())
    throw GIFException("Invalid pixel coordinates");
  return FData.data() + size_t(y) * size_t(Width());
}

uint8_t TGIFFrame::Pixels(int x, int y) {
  if (x < 0 || x >= Width()) throw GIFException("Invalid pixel coordinates");
  return Scanline(y)[x];
}

void TGIFFrame::SetPixels(int x, int y, uint8_t Value) {
  if (x < 0 || x >= Width()) throw GIFException("Invalid pixel coordinates");
  uint8_t* row = Scanline(y);
  // An unchanged value returns before the colour check. A new value must lie below the active
  // table's count, so with no colours any change raises.
  if (row[x] == Value) return;
  if (Value >= ActiveColorMap()->Count()) throw GIFException("Color not in color table");
  // The cached bitmap no longer matches once a pixel changes.
  DropBitmap();
  row[x] = Value;
}

// ---------------------------------------------------------------------------------------------
// Extensions

TGIFExtension::TGIFExtension(TGIFFrame* AFrame) : TGIFItem(AFrame->Image()), FFrame(AFrame) {
  // The extension lists itself in its frame and takes the frame's image as its own.
  AFrame->Extensions()->Register(this);
}

TGIFExtension::~TGIFExtension() {
  FFrame->Extensions()->Unregister(this);
}

void TGIFExtension::Assign(TPersistent* Source) {
  if (Source != this) TGIFItem::Assign(Source);
}

TGIFGraphicControlExtension::TGIFGraphicControlExtension(TGIFFrame* AFrame)
    : TGIFExtension(AFrame) {
  FGCExtension.BlockSize = 4;
  // Only the first graphic control block becomes the frame's FGCE; later ones stay in the list
  // with a warning, but transparency reads only the first.
  if (!AFrame->FGCE)
    AFrame->FGCE = this;
  else
    Warning(gsWarning, "Frame contains multiple Graphic Control Extension blocks");
}

TGIFGraphicControlExtension::~TGIFGraphicControlExtension() {
  // Clears the frame's link only when it points here, so deleting a second block leaves the first
  // in force.
  if (FFrame->FGCE == this) FFrame->FGCE = nullptr;
}

void TGIFGraphicControlExtension::Assign(TPersistent* Source) {
  // The whole record is copied, flags, delay and transparency index alike.
  if (auto* src = dynamic_cast<TGIFGraphicControlExtension*>(Source))
    FGCExtension = src->FGCExtension;
  else
    TGIFExtension::Assign(Source);
}

void TGIFGraphicControlExtension::SetTransparent(bool Value) {
  if (Value) {
    FGCExtension.PackedFields |= 0x01;
    // Re-checks the stored index against the active table when transparency is turned on.
    SetTransparentColorIndex(TransparentColorIndex());
  } else {
    FGCExtension.PackedFields &= uint8_t(~0x01);
  }
}

void TGIFGraphicControlExtension::SetUserInput(bool Value) {
  if (Value)
    FGCExtension.PackedFields |= 0x02;
  else
    FGCExtension.PackedFields &= uint8_t(~0x02);
}

TDisposalMethod TGIFGraphicControlExtension::Disposal() const {
  // Bits 2 to 4 of the packed byte.
  return TDisposalMethod((FGCExtension.PackedFields & 0x1C) >> 2);
}

void TGIFGraphicControlExtension::SetDisposal(TDisposalMethod Value) {
  FGCExtension.PackedFields =
      uint8_t((FGCExtension.PackedFields & ~0x1C) | ((unsigned(Value) << 2) & 0x1C));
}

void TGIFGraphicControlExtension::SetTransparentColorIndex(uint8_t Value) {
  TGIFColorMap* map = FFrame->ActiveColorMap();
  if (map->Count() > 0 && Value >= map->Count()) {
    // Example: with 3 colours, index 3 appends black as entry 3 and warns; index 5 warns and
    // becomes 0. With an empty table any index is kept.
    if (Value == map->Count() && map->Count() < 256) {
      map->Add(clBlack);
      Warning(gsWarning, "Invalid color index - color map expanded");
    } else {
      Warning(gsWarning, "Invalid color index");
      Value = 0;
    }
  }
  FGCExtension.TransparentColorIndex = Value;
}

TColor TGIFGraphicControlExtension::TransparentColor() const {
  // Raises on an empty active table, through Colors.
  return FFrame->ActiveColorMap()->Colors(TransparentColorIndex());
}

void TGIFGraphicControlExtension::SetTransparentColor(TColor Value) {
  // May append to whichever table is active, the global one included. The transparency flag is
  // left as it is.
  FGCExtension.TransparentColorIndex = uint8_t(FFrame->ActiveColorMap()->AddUnique(Value));
}

TGIFApplicationExtension::TGIFApplicationExtension(TGIFFrame* AFrame) : TGIFExtension(AFrame) {}

TGIFApplicationExtension::TGIFApplicationExtension(TGIFFrame* AFrame,
                                                   const TGIFApplicationRec& Ident)
    : TGIFExtension(AFrame), FIdent(Ident) {}

void TGIFApplicationExtension::Assign(TPersistent* Source) {
  auto* src = dynamic_cast<TGIFApplicationExtension*>(Source);
  // Copies only between blocks of exactly the same class; anything else goes to the base Assign.
  if (src && typeid(*src) == typeid(*this))
    FIdent = src->FIdent;
  else
    TGIFExtension::Assign(Source);
}

void TGIFApplicationExtension::LoadSubBlocks(TStream&) {
  ReadingNotBuilt();
}

std::string TGIFApplicationExtension::Identifier() const {
  return StoredText(FIdent.Identifier);
}

void TGIFApplicationExtension::SetIdentifier(const std::string& Value) {
  StoreBlankPadded(FIdent.Identifier, Value);
}

std::string TGIFApplicationExtension::Authentication() const {
  return StoredText(FIdent.Authentication);
}

void TGIFApplicationExtension::SetAuthentication(const std::string& Value) {
  StoreBlankPadded(FIdent.Authentication, Value);
}

namespace {

TGIFApplicationRec NetscapeIdent() {
  TGIFApplicationRec rec;
  std::memcpy(&rec, "NETSCAPE2.0", sizeof rec);
  return rec;
}

[[noreturn]] void NoContent(const TObject& Block) {
  // Blocks made as copies hold no data of their own, so writing one raises with its class name.
  throw GIFException(Block.ClassName() + " has no content to write: GIF reading is not supported");
}

}  // namespace

TGIFAppExtNSLoop::TGIFAppExtNSLoop(TGIFFrame* AFrame)
    : TGIFApplicationExtension(AFrame, NetscapeIdent()) {}

void TGIFAppExtNSLoop::Assign(TPersistent* Source) {
  TGIFApplicationExtension::Assign(Source);  // raises unless Source is a looping extension too
  auto* src = static_cast<TGIFAppExtNSLoop*>(Source);
  // Reached only after the base Assign accepted a source of this exact class.
  FLoops = src->FLoops;
  FBufferSize = src->FBufferSize;
}

void TGIFUnknownAppExtension::SaveSubBlocks(TStream&) {
  NoContent(*this);
}

void TGIFTextExtension::SaveToStream(TStream&) {
  NoContent(*this);
}

void TGIFCommentExtension::SaveToStream(TStream&) {
  NoContent(*this);
}

// ---------------------------------------------------------------------------------------------
// TGIFImage

TGIFImage::TGIFImage()
    : FHeader(std::make_unique<TGIFHeader>(this)), FImages(std::make_unique<TGIFImageList>(this)) {
  // Header and frame list are built first, since ClearContent uses both.
  ClearContent();
  SetTransparent(true);
  // A new image holds nothing unsaved.
  SetModified(false);
}

TGIFImage::~TGIFImage() {
  // Frames leave the list and read the header while they go, so both must still be there.
  FImages->Clear();
}

void TGIFImage::ClearContent() {
  // Frames are deleted before the header is reset, because each frame reads the header while it
  // leaves. Prepare then rewrites the packed fields for an empty table.
  FImages->Clear();
  FHeader->ColorMap()->Clear();
  FHeader->SetWidth(0);
  FHeader->SetHeight(0);
  FHeader->Prepare();
}

void TGIFImage::Clear() {
  ClearContent();
  Changed(this);
}

void TGIFImage::Pack() {
  // Compresses every frame first. A lone frame whose image has no global table then moves its
  // colours into the global table.
  for (TGIFItem* frame : FImages->List()) static_cast<TGIFFrame*>(frame)->Dormant();
  if (GlobalColorMap()->Count() == 0 && FImages->Count() == 1) {
    TGIFFrame* frame = FImages->Frames(0);
    GlobalColorMap()->Assign(frame->ColorMap());
    frame->ColorMap()->Clear();
    Changed(this);
  }
}

void TGIFImage::Warning(TObject* Sender, TGIFSeverity Severity, const std::string& Message) {
  // A handler receives every severity, errors included, and then nothing raises. Without a handler
  // only errors raise.
  if (OnWarning) {
    OnWarning(Sender, Severity, Message);
    return;
  }
  if (Severity == gsError) throw GIFException(Message);
}

void TGIFImage::Changed(TObject* Sender) {
  TGraphic::Changed(Sender);
}

TGIFVersion TGIFImage::Version() const {
  // An image with no frames stays gvUnknown.
  TGIFVersion version = gvUnknown;
  for (TGIFItem* frame : FImages->List()) {
    version = std::max(version, frame->Version());
    if (version == gv89a) break;
  }
  return version;
}

int TGIFImage::BitsPerPixel() const {
  int bits = FHeader->BitsPerPixel();
  for (TGIFItem* frame : FImages->List())
    bits = std::max(bits, static_cast<TGIFFrame*>(frame)->BitsPerPixel());
  return bits;
}

int TGIFImage::ColorResolution() const {
  int resolution = FHeader->ColorResolution();
  for (TGIFItem* frame : FImages->List())
    resolution = std::max(resolution, static_cast<TGIFFrame*>(frame)->ColorResolution());
  return resolution;
}

bool TGIFImage::Empty() const {
  return FImages->Count() == 0;
}

void TGIFImage::SetWidth(int Value) {
  // Out-of-range values become 0 and are then raised to the furthest frame edge. Example: a frame
  // at Left 10, 50 wide, turns SetWidth(20) into 60.
  if (Value < 0 || Value > kMaxDimension) Value = 0;
  for (TGIFItem* item : FImages->List()) {
    auto* frame = static_cast<TGIFFrame*>(item);
    Value = std::max(Value, frame->Left() + frame->Width());
  }
  if (Value != FHeader->Width()) {
    FHeader->SetWidth(uint16_t(Value));
    Changed(this);
  }
}

void TGIFImage::SetHeight(int Value) {
  if (Value < 0 || Value > kMaxDimension) Value = 0;
  for (TGIFItem* item : FImages->List()) {
    auto* frame = static_cast<TGIFFrame*>(item);
    Value = std::max(Value, frame->Top() + frame->Height());
  }
  if (Value != FHeader->Height()) {
    FHeader->SetHeight(uint16_t(Value));
    Changed(this);
  }
}

void TGIFImage::SetBackgroundColorIndex(uint8_t Value) {
  // Each header change packs the frames, compressing their pixels.
  if (Value == BackgroundColorIndex()) return;
  FHeader->SetBackgroundColorIndex(Value);
  Pack();
  Changed(this);
}

void TGIFImage::SetBackgroundColor(TColor Value) {
  // Compared without reading through Colors, which raises on an empty table: setting a colour on
  // an image without global colours adds it instead.
  TGIFGlobalColorMap* map = GlobalColorMap();
  int index = BackgroundColorIndex();
  // Reads the raw entry so that an empty table or an index past its end does not raise.
  if (index < map->Count() && map->Data()[index] == TGIFColorMap::Color2RGB(Value)) return;
  FHeader->SetBackgroundColor(Value);
  Pack();
  Changed(this);
}

void TGIFImage::SetAspectRatio(uint8_t Value) {
  if (Value == AspectRatio()) return;
  FHeader->SetAspectRatio(Value);
  Pack();
  Changed(this);
}

void TGIFImage::SetReductionBits(int Value) {
  // Only 3 to 8 bits are accepted for colour reduction.
  if (Value < 3 || Value > 8) throw GIFException("Invalid Bits Per Pixel value");
  FReductionBits = Value;
}

void TGIFImage::SetAnimationSpeed(int Value) {
  // Examples: -5 becomes 0, and 2000 becomes 1000.
  Value = std::clamp(Value, 0, 1000);
  if (Value != FAnimationSpeed) FAnimationSpeed = Value;
}

void TGIFImage::LoadFromStream(TStream&) {
  ReadingNotBuilt();
}
