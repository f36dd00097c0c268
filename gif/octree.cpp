#include "gif/octree.h"

#include <algorithm>
#include <cstring>

namespace {

// The bits of a colour interleaved from the top bit down (red, green, blue for each bit), so that
// the path to a node on level L is the top 3 L bits.
inline uint32_t PathKey(uint8_t R, uint8_t G, uint8_t B) {
  static constexpr auto kSpread = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t v = 0; v < 256; ++v) {
      uint32_t s = 0;
      for (int bit = 0; bit < 8; ++bit)
        if (v & (1u << bit)) s |= 1u << (3 * bit);
      t[v] = s;
    }
    return t;
  }();
  return (kSpread[R] << 2) | (kSpread[G] << 1) | kSpread[B];
}

// The slot of the child on the path of Key below a node on Level.
inline uint32_t ChildSlot(uint32_t Key, int Level) {
  return (Key >> (21 - 3 * Level)) & 7;
}

}  // namespace

TColorQuantizer::TColorQuantizer(int MaxColors, int ColorBits)
    : FMaxColors(MaxColors), FColorBits(ColorBits) {
  FTree = NewNode(0);
}

TColorQuantizer::~TColorQuantizer() = default;

TOctreeNode* TColorQuantizer::NewNode(int Level) {
  TOctreeNode* node;
  if (FFreeNodes) {
    node = FFreeNodes;
    FFreeNodes = node->Next;
    *node = TOctreeNode{};
  } else {
    if (FBlockNext == FBlockEnd) {
      // Small images need few nodes; large ones grow the blocks up to a fixed size.
      const size_t size = std::min<size_t>(size_t(64) << FBlocks.size(), 2048);
      FBlocks.emplace_back(new TOctreeNode[size]);
      FBlockNext = FBlocks.back().get();
      FBlockEnd = FBlockNext + size;
    }
    node = FBlockNext++;
  }
  node->Level = uint8_t(Level);
  node->IsLeaf = Level == FColorBits;
  if (node->IsLeaf) {
    ++FLeafCount;
  } else {
    node->Next = FReducibleNodes[size_t(Level)];
    FReducibleNodes[size_t(Level)] = node;
  }
  return node;
}

template <int Bits>
inline void TColorQuantizer::AddColor(uint8_t Red, uint8_t Green, uint8_t Blue, int64_t Count) {
  const uint32_t key = PathKey(Red, Green, Blue);
  TOctreeNode* node = FTree;
  int level = 0;
  if constexpr (Bits > kShortcutLevel) {
    node = FShortcut[key >> (24 - 3 * kShortcutLevel)];
    if (!node) [[unlikely]] {
      AddColor<0>(Red, Green, Blue, Count);
      return;
    }
    level = kShortcutLevel;
  }
  // A walk of the full depth: a folded leaf names itself below, so there is no test for leaves,
  // and a walk that reaches its leaf costs no mispredicted exit.
  const int bits = Bits ? Bits : FColorBits;
#pragma GCC unroll 8
  for (; level < bits; ++level) {
    TOctreeNode* child = node->Child[ChildSlot(key, level)];
    if (!child) [[unlikely]] {
      Insert(node, level, key, Red, Green, Blue, Count);
      return;
    }
    node = child;
  }
  node->PixelCount += Count;
  node->RedSum += Count * Red;
  node->GreenSum += Count * Green;
  node->BlueSum += Count * Blue;
}

void TColorQuantizer::AddPixels(uint8_t Red, uint8_t Green, uint8_t Blue, int64_t Count) {
  AddColor<0>(Red, Green, Blue, Count);
}

void TColorQuantizer::Insert(TOctreeNode* Node, int Level, uint32_t Key, uint8_t Red, uint8_t Green,
                             uint8_t Blue, int64_t Count) {
  for (; Level < FColorBits; ++Level) {
    TOctreeNode* child = NewNode(Level + 1);
    Node->Child[ChildSlot(Key, Level)] = child;
    Node = child;
    if (Level + 1 == kShortcutLevel && FColorBits > kShortcutLevel)
      FShortcut[Key >> (24 - 3 * kShortcutLevel)] = child;
  }
  Node->PixelCount = Count;
  Node->RedSum = Count * Red;
  Node->GreenSum = Count * Green;
  Node->BlueSum = Count * Blue;
  while (FLeafCount > FMaxColors) MergeReducibleNode();
}

void TColorQuantizer::MergeReducibleNode() {
  int level = FColorBits - 1;
  while (level > 0 && !FReducibleNodes[size_t(level)]) --level;
  TOctreeNode* node = FReducibleNodes[size_t(level)];
  FReducibleNodes[size_t(level)] = node->Next;

  // The deepest reducible node has leaves for children only.
  int64_t red = 0, green = 0, blue = 0;
  int children = 0;
  for (TOctreeNode* child : node->Child) {
    if (!child) continue;
    red += child->RedSum;
    green += child->GreenSum;
    blue += child->BlueSum;
    node->PixelCount += child->PixelCount;
    child->Next = FFreeNodes;
    FFreeNodes = child;
    ++children;
  }
  node->IsLeaf = true;
  node->Child.fill(node);
  node->RedSum = red;
  node->GreenSum = green;
  node->BlueSum = blue;
  FLeafCount -= children - 1;
  if (level < kShortcutLevel && FColorBits > kShortcutLevel) RebuildShortcut();
}

void TColorQuantizer::RebuildShortcut() {
  // Rare: a fold this high up takes a coarse tree, or few colours.
  for (uint32_t path = 0; path < FShortcut.size(); ++path) {
    TOctreeNode* node = FTree;
    for (int level = 0; node && level < kShortcutLevel; ++level)
      node = node->Child[ChildSlot(path << (24 - 3 * kShortcutLevel), level)];
    FShortcut[path] = node;
  }
}

void TColorQuantizer::CollectLeafColors(const TOctreeNode* Node, TRGBQuadArray& Table, int& Index) {
  if (Node->IsLeaf) {
    if (Index >= int(Table.size())) return;
    TRGBQuad& q = Table[size_t(Index)];
    int64_t n = Node->PixelCount;
    q.rgbRed = n ? uint8_t(Node->RedSum / n) : 0;
    q.rgbGreen = n ? uint8_t(Node->GreenSum / n) : 0;
    q.rgbBlue = n ? uint8_t(Node->BlueSum / n) : 0;
    q.rgbReserved = 0;
    ++Index;
    return;
  }
  for (const TOctreeNode* child : Node->Child)
    if (child) CollectLeafColors(child, Table, Index);
}

void TColorQuantizer::GetColorTable(TRGBQuadArray& RGBQuadArray) const {
  int index = 0;
  CollectLeafColors(FTree, RGBQuadArray, index);
}

namespace {

// The colour bytes of a pixel (the byte after them, alpha or the next pixel's, masked off).
inline uint32_t ColorAt(const uint8_t* Pixel) {
  uint32_t v;
  std::memcpy(&v, Pixel, 4);
  return v & 0xFFFFFF;
}

}  // namespace

template <int Step, int Bits>
void TColorQuantizer::FeedWith(const uint8_t* Pixels, size_t Count) {
  const uint8_t* end = Pixels + size_t(Step) * Count;
  // Pixels one by one; where the next four repeat a pixel's colour, its whole run is one
  // insertion. Only a test that is nearly always false on photos, or nearly always true in flat
  // areas, keeps the branch predictable.
  const uint8_t* last = Count > 5 ? end - 5 * Step : Pixels;
  const uint8_t* p = Pixels;
  while (p < last) {
    const uint32_t c = ColorAt(p);
    if (((ColorAt(p + Step) ^ c) | (ColorAt(p + 2 * Step) ^ c) | (ColorAt(p + 3 * Step) ^ c) |
         (ColorAt(p + 4 * Step) ^ c)) == 0) {
      const uint8_t* q = p + 5 * Step;
      while (q < last && ColorAt(q) == c) q += Step;
      AddColor<Bits>(p[2], p[1], p[0], (q - p) / Step);
      p = q;
    } else {
      AddColor<Bits>(p[2], p[1], p[0], 1);
      p += Step;
    }
  }
  for (; p != end; p += Step) AddColor<Bits>(p[2], p[1], p[0], 1);
}

template <int Step>
void TColorQuantizer::Feed(const uint8_t* Pixels, size_t Count) {
  if (FColorBits == 6)
    FeedWith<Step, 6>(Pixels, Count);
  else
    FeedWith<Step, 0>(Pixels, Count);
}

void TColorQuantizer::AddBgraPixels(const uint8_t* Bgra, size_t Count) {
  Feed<4>(Bgra, Count);
}

bool TDIBQuantizer::ProcessImage(TDIBReader& DIB) {
  const TBitmap* bitmap = DIB.Bitmap();
  int height = bitmap->Height(), width = bitmap->Width();
  for (int y = 0; y < height; ++y) Feed<3>(DIB.Scanline(y), size_t(width));
  return true;
}

HPALETTE MakeOctreePalette(TDIBReader& DIB, int Colors, int ColorBits, bool Windows) {
  if (Windows && Colors > 236) Colors = 236;
  TRGBQuadArray table{};
  int count;
  {
    TDIBQuantizer quantizer(Colors, ColorBits);
    quantizer.ProcessImage(DIB);
    quantizer.GetColorTable(table);
    count = quantizer.ColorCount();
  }
  return PaletteFromQuads(table, count, Windows);
}

HPALETTE PaletteFromQuads(const TRGBQuadArray& Quads, int Count, bool Windows) {
  TMaxLogPalette lp;
  int first = 0;
  if (Windows) {
    Count = std::min(Count, 236);
    first = int(GetPaletteEntries(GetStockObject(DEFAULT_PALETTE), 0, 20, lp.palPalEntry));
  }
  Count = std::clamp(Count, 0, 256 - first);
  for (int i = 0; i < Count; ++i) {
    const TRGBQuad& q = Quads[size_t(i)];
    lp.palPalEntry[first + i] = TPaletteEntry{q.rgbRed, q.rgbGreen, q.rgbBlue, q.rgbReserved};
  }
  lp.palNumEntries = uint16_t(first + Count);
  return CreatePalette(lp);
}
