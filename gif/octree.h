// Octree colour quantizer: files every pixel under the leading bits of its red, green and blue
// values and, whenever there are more leaves than allowed, folds the newest node of the deepest
// level that still has children into one leaf. The leaves' average colours, in tree order, are
// the palette.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "gif/palettes.h"
#include "gif/row_access.h"
#include "platform/graphics.h"

class TOctreeNode;

// In a node: its children. In the quantizer: per level, the newest reducible node of that level.
using TReducibleNodes = std::array<TOctreeNode*, 8>;

// Bitmap colour-table entries: blue, green, red, reserved.
using TRGBQuadArray = std::array<TRGBQuad, 256>;

// A node of the quantizer's tree; the quantizer owns and recycles them.
class TOctreeNode {
 public:
  // 64-bit so that an area of one colour of any size averages to that colour.
  int64_t PixelCount = 0;
  int64_t RedSum = 0;
  int64_t GreenSum = 0;
  int64_t BlueSum = 0;
  // An inner node's children (null where no pixel went yet). A leaf above the last level (a
  // folded node) names itself in every slot, so that a walk of the full depth ends in it; a leaf on
  // the last level has none.
  TReducibleNodes Child{};
  // The next older reducible node of the same level (or the next free node).
  TOctreeNode* Next = nullptr;
  uint8_t Level = 0;  // the root's is 0
  bool IsLeaf = false;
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
  void AddPixel(uint8_t Red, uint8_t Green, uint8_t Blue) { AddPixels(Red, Green, Blue, 1); }
  // Count (>= 1) pixels of one colour: the same tree as Count single pixels, since the ones after
  // the first land in its leaf and only add to its sums.
  void AddPixels(uint8_t Red, uint8_t Green, uint8_t Blue, int64_t Count);
  // Count pixels of 4 bytes each (blue, green, red, alpha; alpha is not looked at), in order.
  void AddBgraPixels(const uint8_t* Bgra, size_t Count);
  // Count pixels of Step (3 or 4) bytes each, blue first.
  template <int Step>
  void Feed(const uint8_t* Pixels, size_t Count);
  void MergeReducibleNode();
  static void CollectLeafColors(const TOctreeNode* Node, TRGBQuadArray& Table, int& Index);

  // The root: an inner node from the start, so that no pixels give no leaves.
  TOctreeNode* FTree = nullptr;
  int FLeafCount = 0;
  TReducibleNodes FReducibleNodes{};
  int FMaxColors;
  int FColorBits;
  // Per path of kShortcutLevel steps, the node a walk from the root reaches in as many steps (null
  // where the path breaks off): deeper walks start there. Kept with more colour bits only.
  static constexpr int kShortcutLevel = 3;
  std::array<TOctreeNode*, 1 << (3 * kShortcutLevel)> FShortcut{};

 private:
  // The pixel's walk met an empty slot on Level below Node: grows the path, then folds.
  void Insert(TOctreeNode* Node, int Level, uint32_t Key, uint8_t Red, uint8_t Green, uint8_t Blue,
              int64_t Count);
  TOctreeNode* NewNode(int Level);
  void RebuildShortcut();
  // AddPixels with the depth known when Bits is not 0.
  template <int Bits>
  void AddColor(uint8_t Red, uint8_t Green, uint8_t Blue, int64_t Count);
  template <int Step, int Bits>
  void FeedWith(const uint8_t* Pixels, size_t Count);

  // Nodes come from blocks held until the quantizer goes; folded-away nodes are reused.
  std::vector<std::unique_ptr<TOctreeNode[]>> FBlocks;
  TOctreeNode* FBlockNext = nullptr;
  TOctreeNode* FBlockEnd = nullptr;
  TOctreeNode* FFreeNodes = nullptr;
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
