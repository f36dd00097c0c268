#include "gif/octree.h"

#include <algorithm>

TOctreeNode::TOctreeNode(int Level, int ColorBits, int& LeafCount, TReducibleNodes& ReducibleNodes)
    : IsLeaf(Level == ColorBits) {
  if (IsLeaf) {
    ++LeafCount;
  } else {
    Next = ReducibleNodes[Level];
    ReducibleNodes[Level] = this;
  }
}

TOctreeNode::~TOctreeNode() {
  for (int i = 7; i >= 0; --i) delete Child[i];
}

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

}  // namespace

TColorQuantizer::TColorQuantizer(int MaxColors, int ColorBits)
    : FMaxColors(MaxColors), FColorBits(ColorBits) {}

TColorQuantizer::~TColorQuantizer() {
  if (FTree) FreeSubtree(FTree);
}

void TColorQuantizer::InsertColor(TOctreeNode*& Node, uint8_t Red, uint8_t Green, uint8_t Blue,
                                  int Level) {
  // Walks down iteratively; each step is the recursive descent's next call.
  TOctreeNode** ref = &Node;
  for (;;) {
    TOctreeNode* node = *ref;
    if (!node) node = *ref = new TOctreeNode(Level, FColorBits, FLeafCount, FReducibleNodes);
    if (node->IsLeaf) {
      ++node->PixelCount;
      node->RedSum += Red;
      node->GreenSum += Green;
      node->BlueSum += Blue;
      FLastLeaf = node;
      FLastKey = PathKey(Red, Green, Blue);
      FLastMask = (0xFFFFFFu << (24 - 3 * Level)) & 0xFFFFFFu;
      return;
    }
    int shift = 7 - Level;
    int index = (((Red >> shift) & 1) << 2) | (((Green >> shift) & 1) << 1) | ((Blue >> shift) & 1);
    ref = &node->Child[index];
    ++Level;
  }
}

void TColorQuantizer::AddPixel(uint8_t Red, uint8_t Green, uint8_t Blue) {
  uint32_t key = PathKey(Red, Green, Blue);
  if (FLastLeaf && ((key ^ FLastKey) & FLastMask) == 0) {
    TOctreeNode* leaf = FLastLeaf;
    ++leaf->PixelCount;
    leaf->RedSum += Red;
    leaf->GreenSum += Green;
    leaf->BlueSum += Blue;
    return;
  }
  InsertColor(FTree, Red, Green, Blue, 0);
  if (FLeafCount > FMaxColors) {
    FLastLeaf = nullptr;
    while (FLeafCount > FMaxColors) MergeReducibleNode();
  }
}

void TColorQuantizer::MergeReducibleNode() {
  int level = FColorBits - 1;
  while (level > 0 && !FReducibleNodes[level]) --level;
  TOctreeNode* node = FReducibleNodes[level];
  FReducibleNodes[level] = node->Next;

  int64_t red = 0, green = 0, blue = 0;
  int children = 0;
  for (TOctreeNode*& child : node->Child) {
    if (!child) continue;
    red += child->RedSum;
    green += child->GreenSum;
    blue += child->BlueSum;
    node->PixelCount += child->PixelCount;
    delete child;
    child = nullptr;
    ++children;
  }
  node->IsLeaf = true;
  node->RedSum = red;
  node->GreenSum = green;
  node->BlueSum = blue;
  FLeafCount -= children - 1;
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
  if (FTree) CollectLeafColors(FTree, RGBQuadArray, index);
}

void TColorQuantizer::FreeSubtree(TOctreeNode*& Node) {
  for (int i = 7; i >= 0; --i)
    if (Node->Child[i]) FreeSubtree(Node->Child[i]);
  delete Node;
  Node = nullptr;
}

bool TDIBQuantizer::ProcessImage(TDIBReader& DIB) {
  const TBitmap* bitmap = DIB.Bitmap();
  int height = bitmap->Height(), width = bitmap->Width();
  for (int y = 0; y < height; ++y) {
    const uint8_t* p = DIB.Scanline(y);
    for (const uint8_t* end = p + 3 * width; p != end; p += 3) AddPixel(p[2], p[1], p[0]);
  }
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
