// Octree colour quantizer: files every pixel under the leading bits of its red, green and blue
// values and, whenever there are more leaves than allowed, folds the newest node of the deepest
// level that still has children into one leaf. The leaves' average colours, in tree order, are
// the palette.
#pragma once

#include <array>
#include <cstdint>

#include "gif/palettes.h"
#include "gif/row_access.h"
#include "platform/graphics.h"

class TOctreeNode;

// In a node: its children. In the quantizer: per level, the newest reducible node of that level.
using TReducibleNodes = std::array<TOctreeNode*, 8>;

// Bitmap colour-table entries: blue, green, red, reserved.
using TRGBQuadArray = std::array<TRGBQuad, 256>;

class TOctreeNode : public TObject {
 public:
  // A node on Level; it is a leaf exactly on level ColorBits (and then counted in LeafCount),
  // otherwise it becomes the newest reducible node of its level.
  TOctreeNode(int Level, int ColorBits, int& LeafCount, TReducibleNodes& ReducibleNodes);
  ~TOctreeNode() override;
  TOctreeNode(const TOctreeNode&) = delete;
  TOctreeNode& operator=(const TOctreeNode&) = delete;

  bool IsLeaf;
  // 64-bit so that an area of one colour of any size averages to that colour.
  int64_t PixelCount = 0;
  int64_t RedSum = 0;
  int64_t GreenSum = 0;
  int64_t BlueSum = 0;
  TOctreeNode* Next = nullptr;
  TReducibleNodes Child{};
};

class TColorQuantizer : public TObject {
 public:
  // At most MaxColors (>= 1) leaves after each pixel, leaves on level ColorBits (1..8).
  TColorQuantizer(int MaxColors, int ColorBits);
  ~TColorQuantizer() override;
  TColorQuantizer(const TColorQuantizer&) = delete;
  TColorQuantizer& operator=(const TColorQuantizer&) = delete;

  // One entry per leaf in tree order from entry 0; later entries are left as they are.
  void GetColorTable(TRGBQuadArray& RGBQuadArray) const;
  int ColorCount() const { return FLeafCount; }

 protected:
  void AddPixel(uint8_t Red, uint8_t Green, uint8_t Blue);
  void InsertColor(TOctreeNode*& Node, uint8_t Red, uint8_t Green, uint8_t Blue, int Level);
  void MergeReducibleNode();
  static void CollectLeafColors(const TOctreeNode* Node, TRGBQuadArray& Table, int& Index);
  static void FreeSubtree(TOctreeNode*& Node);

  TOctreeNode* FTree = nullptr;
  int FLeafCount = 0;
  TReducibleNodes FReducibleNodes{};
  int FMaxColors;
  int FColorBits;

 private:
  // The leaf the previous pixel landed in, with the bits that lead to it. Any pixel sharing those
  // bits lands there too as long as no merge has changed the tree since.
  TOctreeNode* FLastLeaf = nullptr;
  uint32_t FLastKey = 0;
  uint32_t FLastMask = 0;
};

class TDIBQuantizer : public TColorQuantizer {
 public:
  using TColorQuantizer::TColorQuantizer;
  // Feeds every pixel of the reader's 24-bit rows, top row first, left to right.
  bool ProcessImage(TDIBReader& DIB);
};

// A new palette of at most Colors colours chosen from the reader's 24-bit pixels, in tree order
// (with Windows, at most 236 of them after the 20 system colours). The caller deletes it. No
// pixels give no palette (nullptr, a palette of 0 entries).
HPALETTE MakeOctreePalette(TDIBReader& DIB, int Colors, int ColorBits, bool Windows);

// A palette of the first Count table entries (after the 20 system colours with Windows).
HPALETTE PaletteFromQuads(const TRGBQuadArray& Quads, int Count, bool Windows);
