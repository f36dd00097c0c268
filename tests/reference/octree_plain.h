// The octree quantizer's tree built the plain way (gif/octree.h's TColorQuantizer is held to it):
// a descent from the root for each pixel (after the last pixel's leaf) and nodes allocated one by
// one.
#pragma once

#include <array>
#include <cstdint>

#include "gif/octree.h"

class TPlainColorQuantizer {
 public:
  struct TNode {
    bool IsLeaf = false;
    int64_t PixelCount = 0;
    int64_t RedSum = 0;
    int64_t GreenSum = 0;
    int64_t BlueSum = 0;
    TNode* Next = nullptr;
    std::array<TNode*, 8> Child{};
    ~TNode();
  };

  TPlainColorQuantizer(int MaxColors, int ColorBits)
      : FMaxColors(MaxColors), FColorBits(ColorBits) {}
  ~TPlainColorQuantizer() { delete FTree; }
  TPlainColorQuantizer(const TPlainColorQuantizer&) = delete;
  TPlainColorQuantizer& operator=(const TPlainColorQuantizer&) = delete;

  void AddPixel(uint8_t Red, uint8_t Green, uint8_t Blue);
  // Count (>= 1) pixels of one colour: one insertion, then a descent to its leaf for the rest.
  void AddRun(uint8_t Red, uint8_t Green, uint8_t Blue, int64_t Count);
  void GetColorTable(TRGBQuadArray& RGBQuadArray) const;
  int ColorCount() const { return FLeafCount; }
  const TNode* Tree() const { return FTree; }

 private:
  void InsertColor(uint8_t Red, uint8_t Green, uint8_t Blue);
  void MergeReducibleNode();

  TNode* FTree = nullptr;
  int FLeafCount = 0;
  std::array<TNode*, 8> FReducibleNodes{};
  int FMaxColors;
  int FColorBits;
  // The last pixel's leaf, its colour and the leaf's level: a pixel that shares the colour's
  // leading Level bits of red, green and blue lands there too.
  TNode* FLastLeaf = nullptr;
  uint8_t FLastRed = 0, FLastGreen = 0, FLastBlue = 0;
  int FLastLevel = 0;
};
