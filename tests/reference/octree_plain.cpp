/*
 * Builds an octree of colours in which each level splits on one more bit of red, green and blue.
 * Leaves at depth FColorBits sum their pixels. Inner nodes are chained into FReducibleNodes by
 * level, and the deepest chain is folded into leaves while the leaf count exceeds FMaxColors. The
 * colour table is each leaf's mean, in depth-first child order. AddPixel skips the descent when a
 * colour shares the cached last leaf.
 */
#include "tests/reference/octree_plain.h"

TPlainColorQuantizer::TNode::~TNode() {
  for (int i = 7; i >= 0; --i) delete Child[size_t(i)];
}

void TPlainColorQuantizer::InsertColor(uint8_t Red, uint8_t Green, uint8_t Blue) {
  TNode** ref = &FTree;
  for (int level = 0;; ++level) {
    TNode* node = *ref;
    if (!node) {
      node = *ref = new TNode;
      // A new inner node goes to the head of its level's chain, so that level's newest node is
      // merged first.
      node->IsLeaf = level == FColorBits;
      if (node->IsLeaf) {
        ++FLeafCount;
      } else {
        node->Next = FReducibleNodes[size_t(level)];
        FReducibleNodes[size_t(level)] = node;
      }
    }
    if (node->IsLeaf) {
      ++node->PixelCount;
      node->RedSum += Red;
      node->GreenSum += Green;
      node->BlueSum += Blue;
      FLastLeaf = node;
      FLastRed = Red, FLastGreen = Green, FLastBlue = Blue;
      FLastLevel = level;
      return;
    }
    int shift = 7 - level;
    // The child index is bit 7 - level of red, green and blue. Example: at level 0, red 0x80 and
    // blue 0xFF give 4 | 1 = 5.
    int index = (((Red >> shift) & 1) << 2) | (((Green >> shift) & 1) << 1) | ((Blue >> shift) & 1);
    ref = &node->Child[size_t(index)];
  }
}

void TPlainColorQuantizer::AddPixel(uint8_t Red, uint8_t Green, uint8_t Blue) {
  // A zero XOR above bit 8 - FLastLevel means the same leading bits, so the same leaf. Example:
  // with level 3, red 0xA0 vs 0xBF gives 0x1F >> 5 = 0.
  if (FLastLeaf &&
      (((Red ^ FLastRed) | (Green ^ FLastGreen) | (Blue ^ FLastBlue)) >> (8 - FLastLevel)) == 0) {
    ++FLastLeaf->PixelCount;
    FLastLeaf->RedSum += Red;
    FLastLeaf->GreenSum += Green;
    FLastLeaf->BlueSum += Blue;
    return;
  }
  InsertColor(Red, Green, Blue);
  if (FLeafCount > FMaxColors) {
    // Merging may delete the cached leaf, so the cache is dropped.
    FLastLeaf = nullptr;
    while (FLeafCount > FMaxColors) MergeReducibleNode();
  }
}

void TPlainColorQuantizer::AddRun(uint8_t Red, uint8_t Green, uint8_t Blue, int64_t Count) {
  AddPixel(Red, Green, Blue);
  if (Count == 1) return;
  TNode* node = FTree;
  // AddPixel left the colour in the tree, so this descent by the same bits ends at its leaf,
  // possibly a merged one.
  for (int shift = 7; !node->IsLeaf; --shift)
    node = node->Child[size_t(((Red >> shift) & 1) << 2 | ((Green >> shift) & 1) << 1 |
                              ((Blue >> shift) & 1))];
  const int64_t more = Count - 1;
  node->PixelCount += more;
  node->RedSum += more * Red;
  node->GreenSum += more * Green;
  node->BlueSum += more * Blue;
}

void TPlainColorQuantizer::MergeReducibleNode() {
  int level = FColorBits - 1;
  while (level > 0 && !FReducibleNodes[size_t(level)]) --level;
  TNode* node = FReducibleNodes[size_t(level)];
  FReducibleNodes[size_t(level)] = node->Next;
  int children = 0;
  for (TNode*& child : node->Child) {
    if (!child) continue;
    node->RedSum += child->RedSum;
    node->GreenSum += child->GreenSum;
    node->BlueSum += child->BlueSum;
    node->PixelCount += child->PixelCount;
    delete child;
    child = nullptr;
    ++children;
  }
  node->IsLeaf = true;
  // Folding n children into one leaf removes n - 1 leaves; for example, 3 children lower the count
  // by 2.
  FLeafCount -= children - 1;
}

void TPlainColorQuantizer::GetColorTable(TRGBQuadArray& RGBQuadArray) const {
  int index = 0;
  auto collect = [&](auto& self, const TNode* node) -> void {
    if (node->IsLeaf) {
      // Leaves beyond the array's size are left out.
      if (index >= int(RGBQuadArray.size())) return;
      TRGBQuad& q = RGBQuadArray[size_t(index++)];
      int64_t n = node->PixelCount;
      q.rgbRed = n ? uint8_t(node->RedSum / n) : 0;
      q.rgbGreen = n ? uint8_t(node->GreenSum / n) : 0;
      q.rgbBlue = n ? uint8_t(node->BlueSum / n) : 0;
      q.rgbReserved = 0;
      return;
    }
    for (const TNode* child : node->Child)
      if (child) self(self, child);
  };
  if (FTree) collect(collect, FTree);
}
