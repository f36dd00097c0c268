/*
 * Checks the octree colour quantizer against fixed palettes, against its own structural invariants
 * and against the plain reference quantizer. Pixel lists become 24-bit bitmaps that are read
 * through TDIBReader into MakeOctreePalette or TDIBQuantizer. TOpenQuantizer lifts protected
 * members so tests can feed pixels directly and inspect the tree. ShapeOf flattens any tree into
 * comparable rows, so four ways of feeding the same stream must give the plain tree's shape and
 * table.
 */
#include "gif/octree.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/reference/octree_plain.h"

namespace {

// Channels are held red first, while the bitmap rows store them blue first.
struct RGB {
  uint8_t r, g, b;
};

// A 24-bit bitmap of the pixels, Width per row, top row first.
std::unique_ptr<TBitmap> Bitmap24(const std::vector<RGB>& pixels, int width) {
  auto bmp = std::make_unique<TBitmap>();
  bmp->SetPixelFormat(pf24bit);
  // The height counts whole rows only, for example 10 pixels at width 5 give 2 rows, and a width
  // of 0 gives a height of 0.
  int height = width ? int(pixels.size()) / width : 0;
  bmp->SetSize(width, height);
  for (size_t i = 0; i < pixels.size(); ++i) {
    uint8_t* p = bmp->ScanLine(int(i) / width) + 3 * (int(i) % width);
    // A 24-bit scan line keeps each pixel as blue, green, red.
    p[0] = pixels[i].b, p[1] = pixels[i].g, p[2] = pixels[i].r;
  }
  return bmp;
}

std::vector<TPaletteEntry> EntriesOf(HPALETTE pal) {
  std::vector<TPaletteEntry> e(256);
  // GetPaletteEntries returns how many entries it copied, so the vector shrinks to the palette's
  // real size.
  e.resize(GetPaletteEntries(pal, 0, 256, e.data()));
  return e;
}

std::vector<TPaletteEntry> OctreePalette(const std::vector<RGB>& pixels, int width, int colors,
                                         bool windows = false) {
  auto bmp = Bitmap24(pixels, width);
  TDIBReader reader(bmp.get(), pf24bit);
  // The 6 is the bit depth of the tree, the same value TDIBQuantizer takes as its second argument,
  // and windows puts the system colours first.
  HPALETTE pal = MakeOctreePalette(reader, colors, 6, windows);
  // A null palette gives an empty list rather than a failed read.
  std::vector<TPaletteEntry> e = pal ? EntriesOf(pal) : std::vector<TPaletteEntry>{};
  DeleteObject(pal);
  return e;
}

TPaletteEntry E(uint8_t r, uint8_t g, uint8_t b) {
  return TPaletteEntry{r, g, b, 0};
}

// Exposes the tree to check its invariants and to compare it with the plain one.
class TOpenQuantizer : public TColorQuantizer {
 public:
  using TColorQuantizer::AddBgraPixels;
  using TColorQuantizer::AddPixel;
  using TColorQuantizer::AddPixels;
  using TColorQuantizer::FTree;
  using TColorQuantizer::TColorQuantizer;

  // Walks the tree to count leaves and record each inner node's level, then holds FLeafCount, the
  // colour limit, the per-level reducible lists and the shortcut table against what the walk
  // found.
  void CheckInvariants() const {
    int leaves = 0;
    std::map<const TOctreeNode*, int> inner;  // inner node -> level
    Walk(FTree, 0, leaves, inner);
    ASSERT_EQ(leaves, FLeafCount);
    ASSERT_LE(FLeafCount, FMaxColors);
    std::set<const TOctreeNode*> listed;
    for (int level = 0; level < 8; ++level)
      for (const TOctreeNode* n = FReducibleNodes[size_t(level)]; n; n = n->Next) {
        ASSERT_TRUE(inner.count(n)) << "listed node is not an inner node of the tree";
        ASSERT_EQ(inner.at(n), level);
        // Together with the size check below, every inner node sits in exactly one list, the one
        // of its own level.
        ASSERT_TRUE(listed.insert(n).second) << "listed twice";
      }
    ASSERT_EQ(listed.size(), inner.size());
    // The shortcut table is only checked when the tree is deeper than kShortcutLevel, and each
    // index is a path of three-bit child choices, the highest group picking the child of the root.
    for (uint32_t path = 0; FColorBits > kShortcutLevel && path < FShortcut.size(); ++path) {
      const TOctreeNode* n = FTree;
      // The descent stops at a missing child, so a shortcut entry must be null there, and a folded
      // leaf answers the rest of the path with itself.
      for (int level = 0; n && level < kShortcutLevel; ++level)
        n = n->Child[(path >> (3 * (kShortcutLevel - 1 - level))) & 7];
      ASSERT_EQ(FShortcut[path], n) << "shortcut " << path;
    }
  }

 private:
  // Recursive helper of CheckInvariants: every node's Level must equal its depth, and nodes at
  // depth FColorBits must be leaves.
  void Walk(const TOctreeNode* n, int level, int& leaves,
            std::map<const TOctreeNode*, int>& inner) const {
    if (!n) return;
    ASSERT_EQ(n->Level, level);
    if (level == FColorBits) {
      ASSERT_TRUE(n->IsLeaf);
    }
    if (n->IsLeaf) {
      ++leaves;
      // A folded leaf leads every walk below it back to itself.
      for (auto* c : n->Child) ASSERT_EQ(c, level == FColorBits ? nullptr : n);
      return;
    }
    // Only inner nodes are recorded, so their count can be matched against the reducible lists.
    inner[n] = level;
    for (auto* c : n->Child) Walk(c, level + 1, leaves, inner);
  }
};

// The tree in preorder: per node its level, whether it is a leaf, its pixel count and sums, and
// which children it has.
using TShape = std::vector<std::array<int64_t, 7>>;

// A template, so the quantizer's nodes and the plain reference's nodes flatten the same way in
// preorder.
template <class TNode>
void ShapeOf(const TNode* n, int64_t level, TShape& out) {
  if (!n) return;
  int64_t children = 0;
  // Bit i is set when child i exists, and leaves report 0 because a folded leaf's children point
  // back at itself.
  if (!n->IsLeaf)
    for (size_t i = 0; i < 8; ++i) children |= int64_t(n->Child[i] != nullptr) << i;
  out.push_back({level, n->IsLeaf, n->PixelCount, n->RedSum, n->GreenSum, n->BlueSum, children});
  if (!n->IsLeaf)
    for (const TNode* c : n->Child) ShapeOf(c, level + 1, out);
}

TEST(Octree, TenPixelExampleWithEightColours) {
  // Ten pixels fall into ten separate leaves at 6 bits, since 10 >> 2 is 2 while 0 >> 2 is 0, so
  // two merges are needed to get down to eight colours.
  std::vector<RGB> px = {{0, 0, 0},       {255, 255, 255}, {255, 0, 0},   {0, 255, 0},
                         {0, 0, 255},     {255, 255, 0},   {0, 255, 255}, {255, 0, 255},
                         {128, 128, 128}, {10, 10, 10}};
  // Black and (10,10,10) merge to 10/2 = 5, and white and grey to (255+128)/2 = 191. The other
  // entries follow the child order, with red as the high bit and blue as the low one.
  std::vector<TPaletteEntry> expected = {E(5, 5, 5),     E(0, 0, 255),    E(0, 255, 0),
                                         E(0, 255, 255), E(255, 0, 0),    E(255, 0, 255),
                                         E(255, 255, 0), E(191, 191, 191)};
  EXPECT_EQ(OctreePalette(px, 10, 8), expected);
  EXPECT_EQ(OctreePalette(px, 5, 8), expected);  // rows are read top first, left to right
  EXPECT_EQ(OctreePalette(px, 1, 8), expected);
}

TEST(Octree, SmallImagesKeepTheirColoursInTreeOrder) {
  struct Case {
    const char* name;
    std::vector<RGB> pixels;
    std::vector<TPaletteEntry> palette;
  };
  // Each case is one row, and the palette never reaches its 256 limit, so no merge happens.
  std::vector<Case> cases = {
      {"one pixel", {{17, 99, 201}}, {E(17, 99, 201)}},
      {"one colour", std::vector<RGB>(12, RGB{250, 3, 77}), {E(250, 3, 77)}},
      {"red green blue",
       {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 0, 0}},
       {E(0, 0, 255), E(0, 255, 0), E(255, 0, 0)}},
      // The same top six bits share a leaf; the average rounds down.
      {"one cell", {{0, 0, 0}, {3, 3, 3}}, {E(1, 1, 1)}},
      {"one cell, three pixels", {{4, 8, 12}, {5, 9, 13}, {7, 11, 14}, {6, 8, 12}}, {E(5, 9, 12)}},
  };
  for (const Case& c : cases) {
    int width = int(c.pixels.size());
    EXPECT_EQ(OctreePalette(c.pixels, width, 256), c.palette) << c.name;
  }
}

TEST(Octree, NoPixelsGiveNoPalette) {
  // A bitmap 5 wide and 0 high has no pixels at all.
  TBitmap bmp;
  bmp.SetSize(5, 0);
  TDIBReader reader(&bmp, pf24bit);
  HPALETTE pal = MakeOctreePalette(reader, 256, 6, false);
  // Passing a null buffer asks only for the entry count, which must be 0 here.
  EXPECT_EQ(GetPaletteEntries(pal, 0, 256, nullptr), 0u);
  DeleteObject(pal);

  TDIBQuantizer q(256, 6);
  EXPECT_TRUE(q.ProcessImage(reader));
  TRGBQuadArray table;
  // The sentinel fill shows whether GetColorTable wrote anything.
  table.fill(TRGBQuad{1, 2, 3, 4});
  q.GetColorTable(table);
  EXPECT_EQ(q.ColorCount(), 0);
  EXPECT_EQ(table[0], (TRGBQuad{1, 2, 3, 4}));
}

// Smooth gradients plus noise: far more than 256 cells.
std::vector<RGB> PhotoLike(int w, int h, unsigned seed) {
  // A fixed seed makes every picture repeatable, and the noise term ranges over -8..8 before
  // clamping.
  std::mt19937 rng(seed);
  std::vector<RGB> px;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto n = [&] { return int(rng() % 17) - 8; };
      auto c = [](int v) { return uint8_t(std::clamp(v, 0, 255)); };
      px.push_back(
          {c(x * 255 / w + n()), c(y * 255 / h + n()), c((x + y) * 127 / (w + h) + 60 + n())});
    }
  return px;
}

TEST(Octree, ManyColoursEndWithinTheLimitAndCountMatchesTable) {
  std::vector<RGB> px = PhotoLike(97, 61, 3);
  for (int colors : {8, 16, 256}) {
    auto bmp = Bitmap24(px, 97);
    TDIBReader reader(bmp.get(), pf24bit);
    TDIBQuantizer q(colors, 6);
    q.ProcessImage(reader);
    TRGBQuadArray table;
    // With the sentinel fill, the last counted entry must have been written and the one after it
    // left alone.
    table.fill(TRGBQuad{1, 2, 3, 4});
    q.GetColorTable(table);
    EXPECT_GE(q.ColorCount(), 1);
    EXPECT_LE(q.ColorCount(), colors);
    EXPECT_NE(table[size_t(q.ColorCount()) - 1], (TRGBQuad{1, 2, 3, 4}));
    EXPECT_EQ(table[size_t(q.ColorCount())], (TRGBQuad{1, 2, 3, 4}));  // untouched beyond
  }
}

// With limits as low as 1, almost every new colour forces a merge, and the invariants are checked
// after each single pixel.
TEST(Octree, InvariantsHoldAfterEveryPixel) {
  std::mt19937 rng(11);
  for (int colors : {1, 2, 8, 16}) {
    TOpenQuantizer q(colors, 6);
    q.CheckInvariants();
    for (int i = 0; i < 1500; ++i) {
      // Clusters and outliers, so that merges happen on several levels.
      uint8_t base = uint8_t(rng() % 4 * 64);
      q.AddPixel(uint8_t(base + rng() % 8), uint8_t(rng()), uint8_t(base + rng() % 3));
      q.CheckInvariants();
      // An ASSERT inside the helper only leaves the helper, so the test itself stops here at the
      // first broken pixel.
      if (HasFatalFailure()) return;
    }
  }
}

// Pixel streams of the kinds that exercise the tree differently.
std::vector<RGB> Stream(const std::string& kind, std::mt19937& rng) {
  std::vector<RGB> px;
  auto any = [&] { return uint8_t(rng()); };
  if (kind == "photo") px = PhotoLike(90, 40, unsigned(rng()));
  if (kind == "random")
    for (int i = 0; i < 3000; ++i) px.push_back({any(), any(), any()});
  if (kind == "few colours") {
    RGB colours[5];
    for (RGB& c : colours) c = {any(), any(), any()};
    for (int i = 0; i < 2000; ++i) px.push_back(colours[rng() % 5]);
  }
  if (kind == "runs")
    while (px.size() < 3000) {
      // Runs of one colour, and runs that differ only below the leaf level.
      RGB c{any(), any(), any()};
      int n = int(rng() % 40) + 1;
      for (int i = 0; i < n; ++i)
        px.push_back(rng() % 4 ? c : RGB{uint8_t(c.r ^ (rng() & 3)), c.g, c.b});
    }
  if (kind == "clusters")
    // Tight clusters far apart, then outliers: merges on every level, down to the root.
    for (int i = 0; i < 3000; ++i) {
      uint8_t base = uint8_t(rng() % 4 * 64);
      if (i % 7 == 0)
        px.push_back({any(), any(), any()});
      else
        px.push_back(
            {uint8_t(base + rng() % 8), uint8_t(base + rng() % 16), uint8_t(base + rng() % 3)});
    }
  // With the length a multiple of four, Bitmap24 at width size/4 yields exactly four full rows.
  px.resize(px.size() / 4 * 4);  // four whole rows of a bitmap
  return px;
}

// Every stream kind at every bit depth from 1 to 8 and under several colour limits must give the
// plain quantizer's table, colour count and preorder tree shape.
TEST(Octree, BuildsTheSameTreeAsThePlainDescent) {
  std::mt19937 rng(7);
  for (const char* kind : {"photo", "random", "few colours", "runs", "clusters"})
    for (int bits = 1; bits <= 8; ++bits)
      for (int colors : {1, 2, 3, 5, 8, 16, 256}) {
        // A new stream is drawn for each combination, since rng keeps advancing.
        const std::vector<RGB> px = Stream(kind, rng);
        std::string what = std::string(kind) + ", " + std::to_string(bits) + " bits, " +
                           std::to_string(colors) + " colours";
        TPlainColorQuantizer plain(colors, bits);
        for (const RGB& p : px) plain.AddPixel(p.r, p.g, p.b);
        TRGBQuadArray expected{};
        plain.GetColorTable(expected);
        TShape expectedShape;
        ShapeOf(plain.Tree(), 0, expectedShape);

        // Pixel by pixel, in runs, as 4-byte pixels, as 24-bit bitmap rows.
        TOpenQuantizer single(colors, bits), runs(colors, bits), bgra(colors, bits);
        for (const RGB& p : px) single.AddPixel(p.r, p.g, p.b);
        for (size_t i = 0, n; i < px.size(); i += n) {
          // n counts how many following pixels equal pixel i in all three bytes, so each run goes
          // in as one AddPixels call.
          for (n = 1; i + n < px.size() && std::memcmp(&px[i + n], &px[i], 3) == 0;) ++n;
          runs.AddPixels(px[i].r, px[i].g, px[i].b, int64_t(n));
        }
        std::vector<uint8_t> bytes;
        // Each pixel goes in as blue, green, red plus a random fourth byte, so the result must not
        // depend on that byte.
        for (const RGB& p : px) bytes.insert(bytes.end(), {p.b, p.g, p.r, uint8_t(rng())});
        bgra.AddBgraPixels(bytes.data(), px.size());
        auto bmp = Bitmap24(px, int(px.size()) / 4);
        TDIBReader reader(bmp.get(), pf24bit);
        TDIBQuantizer dib(colors, bits);
        dib.ProcessImage(reader);

        for (TOpenQuantizer* q : {&single, &runs, &bgra}) {
          TRGBQuadArray table{};
          q->GetColorTable(table);
          EXPECT_EQ(q->ColorCount(), plain.ColorCount()) << what;
          EXPECT_EQ(table, expected) << what;
          TShape shape;
          ShapeOf(q->FTree, 0, shape);
          EXPECT_EQ(shape, expectedShape) << what;
        }
        TRGBQuadArray table{};
        dib.GetColorTable(table);
        EXPECT_EQ(dib.ColorCount(), plain.ColorCount()) << what;
        EXPECT_EQ(table, expected) << what;
        // Stops at the first failing combination, so one fault does not flood the output.
        if (HasFailure()) return;
      }
}

TEST(Octree, LargeAreasOfOneColourAverageExactly) {
  // Just below the 32-bit limit of a full-intensity sum; one more pixel crosses it.
  const int64_t n = INT32_MAX / 255;
  {
    // The colour (255,255,254) descends child 7 six times, since each channel's top six bits are
    // all ones (254 >> 2 is 63).
    TOpenQuantizer q(256, 6);
    q.AddPixel(255, 255, 254);
    TOctreeNode* leaf = q.FTree;
    for (int level = 0; level < 6; ++level) leaf = leaf->Child[7];
    ASSERT_TRUE(leaf->IsLeaf);
    // The counters are set by hand as if n such pixels had arrived, with sums that stay just
    // within INT32_MAX.
    leaf->PixelCount = n;
    leaf->RedSum = leaf->GreenSum = 255 * n;
    leaf->BlueSum = 254 * n;
    q.AddPixel(255, 255, 254);
    q.AddPixel(255, 255, 254);
    EXPECT_GT(leaf->RedSum, int64_t(INT32_MAX));
    TRGBQuadArray table{};
    q.GetColorTable(table);
    // TRGBQuad stores blue first, so this is red 255, green 255, blue 254: exact despite the sum
    // past 32 bits.
    EXPECT_EQ(table[0], (TRGBQuad{254, 255, 255, 0}));
  }
  {
    // Two leaves of the same colour merged: their sums add beyond 32 bits.
    TOpenQuantizer q(1, 6);
    q.AddPixel(255, 255, 255);
    TOctreeNode* white = q.FTree;
    for (int level = 0; level < 6; ++level) white = white->Child[7];
    white->PixelCount = n;
    white->RedSum = white->GreenSum = white->BlueSum = 255 * n;
    // Under a limit of 1, black makes a second leaf and the tree merges back to a single colour.
    q.AddPixel(0, 0, 0);  // a second leaf: folds back into one
    EXPECT_EQ(q.ColorCount(), 1);
    TRGBQuadArray table{};
    q.GetColorTable(table);
    // With n = INT32_MAX / 255 = 8421504, the average 255n / (n+1) truncates to 254.
    uint8_t expected = uint8_t(255 * n / (n + 1));
    EXPECT_EQ(table[0], (TRGBQuad{expected, expected, expected, 0}));
  }
}

TEST(Octree, WindowsPaletteStartsWithTheSystemColours) {
  std::vector<TPaletteEntry> system = EntriesOf(GetStockObject(DEFAULT_PALETTE));
  ASSERT_EQ(system.size(), 20u);
  // Two colours after the 20 system entries give 22, with blue before red in tree order.
  std::vector<TPaletteEntry> pal = OctreePalette({{255, 0, 0}, {0, 0, 255}}, 2, 256, true);
  ASSERT_EQ(pal.size(), 22u);
  EXPECT_TRUE(std::equal(system.begin(), system.end(), pal.begin()));
  EXPECT_EQ(pal[20], E(0, 0, 255));
  EXPECT_EQ(pal[21], E(255, 0, 0));

  // At most 236 quantized colours follow them.
  std::vector<RGB> px = PhotoLike(200, 100, 5);
  std::vector<TPaletteEntry> big = OctreePalette(px, 200, 256, true);
  EXPECT_LE(big.size(), 256u);
  EXPECT_GT(big.size(), 20u);

  TRGBQuadArray quads{};
  quads[0] = TRGBQuad{3, 2, 1, 0};
  // A quad stores blue, green, red, so {3,2,1} must read back as red 1, green 2, blue 3, and the
  // count of 1 limits the palette to one entry.
  HPALETTE p = PaletteFromQuads(quads, 1, false);
  EXPECT_EQ(EntriesOf(p), (std::vector<TPaletteEntry>{E(1, 2, 3)}));
  DeleteObject(p);
}

}  // namespace
