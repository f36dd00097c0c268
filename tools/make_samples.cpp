// Writes the bundled sample GIFs (samples/*.gif) with giflib's encoder, so that the samples are
// ours and reproducible: one with partial frames, disposals 2 and 3 and transparency, one with
// many colours in full frames with local colour tables.
//   g++ -std=c++20 -O2 -I. tools/make_samples.cpp -lgif -o /tmp/make_samples && /tmp/make_samples
//   samples
#include <gif_lib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/interlace.h"

namespace {

void Check(int ok, GifFileType* gif, const char* what) {
  if (ok != GIF_OK) {
    std::fprintf(stderr, "make_samples: %s failed (%d)\n", what, gif ? gif->Error : -1);
    std::exit(1);
  }
}

void PutLoop(GifFileType* gif) {
  unsigned char app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
  unsigned char sub[] = {1, 0, 0};
  Check(EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE), gif, "leader");
  Check(EGifPutExtensionBlock(gif, sizeof app, app), gif, "app block");
  Check(EGifPutExtensionBlock(gif, sizeof sub, sub), gif, "loop block");
  Check(EGifPutExtensionTrailer(gif), gif, "trailer");
}

void PutGCE(GifFileType* gif, int disposal, int delay, int transparent) {
  GraphicsControlBlock gcb{};
  gcb.DisposalMode = disposal;
  gcb.DelayTime = delay;
  gcb.TransparentColor = transparent;
  GifByteType bytes[4];
  EGifGCBToExtension(&gcb, bytes);
  Check(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, bytes), gif, "gce");
}

// A ball that bounces over a meadow under a starry, transparent sky: a full first frame whose sky
// is the transparent index, then small frames that each dispose differently (restore previous, or
// clear to transparent, which shows the sky again), with transparent corners around the ball.
void Bouncing(const std::string& path) {
  const int W = 120, H = 90;
  int err = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &err);
  if (!gif) std::exit(1);
  EGifSetGifVersion(gif, true);
  GifColorType colors[16];
  for (int i = 0; i < 8; ++i)  // spare blues: the sky itself is the transparent index
    colors[i] = {GifByteType(10 + i * 6), GifByteType(20 + i * 10), GifByteType(60 + i * 20)};
  colors[8] = {255, 80, 40};     // ball
  colors[9] = {255, 200, 60};    // highlight
  colors[10] = {30, 160, 60};    // ground
  colors[11] = {240, 240, 240};  // star
  colors[12] = {0, 0, 0};        // transparent slot
  colors[13] = {120, 60, 20};
  colors[14] = {200, 120, 255};
  colors[15] = {255, 255, 255};
  ColorMapObject* cmap = GifMakeMapObject(16, colors);
  Check(EGifPutScreenDesc(gif, W, H, 4, 0, cmap), gif, "screen");
  PutLoop(gif);
  PutGCE(gif, 1, 10, 12);
  Check(EGifPutImageDesc(gif, 0, 0, W, H, false, nullptr), gif, "bg desc");
  std::vector<GifPixelType> row(W);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      row[x] = y >= H - 15 ? 10 : 12;
      if ((x * 7 + y * 13) % 97 == 0 && y < H - 20) row[x] = 11;
    }
    Check(EGifPutLine(gif, row.data(), W), gif, "bg line");
  }
  const int S = 20;
  for (int f = 0; f < 10; ++f) {
    int bx = 5 + f * 10;
    int by = int(H - 15 - S - std::fabs(std::sin(f * 0.6)) * 50);
    int disposal = f % 3 == 0 ? 3 : 2;  // restore previous, or restore to background
    PutGCE(gif, disposal, 8, 12);
    Check(EGifPutImageDesc(gif, bx, by, S, S, f % 4 == 1, nullptr), gif, "ball desc");
    std::vector<GifPixelType> px(S * S);
    for (int y = 0; y < S; ++y)
      for (int x = 0; x < S; ++x) {
        double dx = x - S / 2 + 0.5, dy = y - S / 2 + 0.5;
        double d = std::sqrt(dx * dx + dy * dy);
        px[y * S + x] = d > S / 2 - 0.5 ? 12 : (dx < -2 && dy < -2 ? 9 : 8);
      }
    // Interlaced rows go out in their stored order.
    TStoredRowOrder order(S, f % 4 == 1);
    for (int r = 0; r < S; ++r) Check(EGifPutLine(gif, &px[order.Next() * S], S), gif, "ball line");
  }
  GifFreeMapObject(cmap);
  Check(EGifCloseFile(gif, &err), nullptr, "close");
}

// Swirling colour fields, each frame with its own 256-colour local table.
void Colourful(const std::string& path) {
  const int W = 160, H = 120, N = 8;
  int err = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &err);
  if (!gif) std::exit(1);
  EGifSetGifVersion(gif, true);
  Check(EGifPutScreenDesc(gif, W, H, 8, 0, nullptr), gif, "screen");
  PutLoop(gif);
  for (int f = 0; f < N; ++f) {
    GifColorType colors[256];
    for (int i = 0; i < 256; ++i) {
      double t = i / 256.0 * 6.2831853 + f * 0.7;
      colors[i] = {GifByteType(127 + 127 * std::sin(t)), GifByteType(127 + 127 * std::sin(t + 2.1)),
                   GifByteType(127 + 127 * std::sin(t + 4.2))};
    }
    ColorMapObject* cmap = GifMakeMapObject(256, colors);
    PutGCE(gif, 1, 12, NO_TRANSPARENT_COLOR);
    Check(EGifPutImageDesc(gif, 0, 0, W, H, false, cmap), gif, "desc");
    std::vector<GifPixelType> row(W);
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        double dx = x - W / 2.0, dy = y - H / 2.0;
        double a = std::atan2(dy, dx), r = std::sqrt(dx * dx + dy * dy);
        row[x] = GifPixelType(int(a * 40.7 + r * 2.0 + f * 9) & 255);
      }
      Check(EGifPutLine(gif, row.data(), W), gif, "line");
    }
    GifFreeMapObject(cmap);
  }
  Check(EGifCloseFile(gif, &err), nullptr, "close");
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "samples";
  Bouncing(dir + "/bouncing.gif");
  Colourful(dir + "/colourful.gif");
  return 0;
}
