// The APNG writer: frame sequences described as data, encoded under the colour plan the source walk
// chooses, checked chunk by chunk (CRCs, sequence numbers, frame regions) by a reader of our own
// here, and decoded by Pillow and apngdis, whose composed frames and durations must be the input's.
// The bytes must not depend on the order or threads the frames are encoded on, nor on how tight
// the changed boxes handed over are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/core/apng_encoder.h"
#include "platform/png.h"
#include "platform/system.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// A pixel as composed (blue, green, red, alpha in memory order); alpha 0 is 0 throughout.
uint32_t Px(uint8_t R, uint8_t G, uint8_t B, uint8_t A = 255) {
  return A == 0 ? 0 : uint32_t(A) << 24 | uint32_t(R) << 16 | uint32_t(G) << 8 | B;
}

struct TAnimation {
  uint32_t W = 0, H = 0;
  std::vector<std::vector<uint32_t>> Frames;
  std::vector<TFrameDuration> Durations;
  int32_t Loop = 0;
  TAnimationFacts Facts;  // what the source says of itself

  std::vector<uint32_t>& Add(uint32_t Fill) {
    Frames.emplace_back(size_t(W) * H, Fill);
    Durations.push_back({uint32_t(5 + Frames.size()), 100});
    return Frames.back();
  }
  std::vector<uint32_t>& Again() {
    Frames.push_back(Frames.back());
    Durations.push_back({7, 100});
    return Frames.back();
  }
  void Box(std::vector<uint32_t>& F, uint32_t X, uint32_t Y, uint32_t BW, uint32_t BH,
           uint32_t C) const {
    for (uint32_t y = Y; y < Y + BH; ++y)
      for (uint32_t x = X; x < X + BW; ++x) F[size_t(y) * W + x] = C;
  }
};

TPixelRect DiffBox(const std::vector<uint32_t>& A, const std::vector<uint32_t>& B, uint32_t W,
                   uint32_t H) {
  TPixelRect r;
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x)
      if (A[size_t(y) * W + x] != B[size_t(y) * W + x]) r.Join({x, y, x + 1, y + 1});
  return r;
}

// The animation as a source: frames composed in any order, the changed box against the frame
// selected before; a GIF's colour tables when given.
class TFixtureSource : public IFrameSource {
 public:
  explicit TFixtureSource(const TAnimation& A, std::vector<uint32_t> TableColors = {})
      : FA(A), FTable(std::move(TableColors)) {}
  const TAnimationFacts& Facts() const override { return FA.Facts; }
  uint32_t FrameCount() const override { return uint32_t(FA.Frames.size()); }
  uint32_t Width() const override { return FA.W; }
  uint32_t Height() const override { return FA.H; }
  std::vector<TFrameDuration> Durations() const override { return FA.Durations; }
  int32_t LoopCount() const override { return FA.Loop; }
  TFailure Select(uint32_t Index) override {
    ++Selections;
    if (Index >= FA.Frames.size()) return {TFailureKind::Damaged, 0, {}, {}, {}, "no frame"};
    FChanged = FCurrent < 0 ? TPixelRect{0, 0, FA.W, FA.H}
                            : DiffBox(FA.Frames[size_t(FCurrent)], FA.Frames[Index], FA.W, FA.H);
    FCurrent = int(Index);
    return {};
  }
  const uint8_t* FrameBits() const override {
    return FCurrent < 0 ? nullptr
                        : reinterpret_cast<const uint8_t*>(FA.Frames[size_t(FCurrent)].data());
  }
  TPixelRect ChangedArea() const override { return FChanged; }
  std::vector<uint32_t> TableColors(size_t Limit, bool& MayBeTransparent) const override {
    MayBeTransparent = true;
    return FTable.size() <= Limit ? FTable : std::vector<uint32_t>{};
  }
  int64_t MemoryBudget() const override { return int64_t(1) << 30; }
  int Selections = 0;

 private:
  const TAnimation& FA;
  std::vector<uint32_t> FTable;
  int FCurrent = -1;
  TPixelRect FChanged;
};

std::vector<uint32_t> Identity(size_t N) {
  std::vector<uint32_t> order(N);
  for (size_t i = 0; i < N; ++i) order[i] = uint32_t(i);
  return order;
}

TApngSettings SettingsFor(const TAnimation& A, const TApngColorPlan& Plan) {
  TApngSettings s;
  s.Width = A.W;
  s.Height = A.H;
  s.Durations = A.Durations;
  s.LoopCount = A.Loop;
  s.Colors = Plan;
  return s;
}

enum class TEncodeOrder { Forward, Backward, Threads };

// Plans every frame from one reused buffer (scribbled over after each plan, as the pipeline reuses
// it), then encodes the jobs in Order and joins the bytes in output order.
std::vector<uint8_t> EncodeApng(const TAnimation& A, const TApngSettings& Settings,
                                TEncodeOrder Order = TEncodeOrder::Forward,
                                bool ExactChanged = true) {
  TApngEncoder encoder(Settings);
  TEncodeSetup setup;
  setup.ScreenWidth = A.W;
  setup.ScreenHeight = A.H;
  setup.FrameCount = uint32_t(A.Frames.size());
  setup.LoopCount = A.Loop;
  encoder.Begin(setup);
  std::vector<uint8_t> out = encoder.Header();
  std::vector<std::unique_ptr<TFrameJob>> jobs;
  std::vector<uint32_t> buffer(size_t(A.W) * A.H);
  for (size_t k = 0; k < A.Frames.size(); ++k) {
    buffer = A.Frames[k];
    TComposedFrame f;
    f.Width = A.W;
    f.Height = A.H;
    f.Bgra = reinterpret_cast<const uint8_t*>(buffer.data());
    f.SourceIndex = uint32_t(k);
    if (ExactChanged && k > 0) f.Changed = DiffBox(A.Frames[k - 1], A.Frames[k], A.W, A.H);
    jobs.push_back(encoder.Plan(f, uint32_t(k)));
    std::fill(buffer.begin(), buffer.end(), 0x12345678u);
  }
  std::vector<std::vector<uint8_t>> bytes(jobs.size());
  if (Order == TEncodeOrder::Threads) {
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 3; ++t)
      threads.emplace_back([&, t] {
        for (size_t k = t; k < jobs.size(); k += 3) bytes[k] = encoder.Encode(*jobs[k]);
      });
    for (auto& t : threads) t.join();
  } else {
    for (size_t i = 0; i < jobs.size(); ++i) {
      const size_t k = Order == TEncodeOrder::Forward ? i : jobs.size() - 1 - i;
      bytes[k] = encoder.Encode(*jobs[k]);
    }
  }
  for (const auto& b : bytes) out.insert(out.end(), b.begin(), b.end());
  const std::vector<uint8_t> trailer = encoder.Trailer();
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

// --- An independent reading of the chunks ---------------------------------------------------

uint32_t Crc32(const uint8_t* P, size_t N) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < N; ++i) {
    c ^= P[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

uint32_t Be32(const uint8_t* P) {
  return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3];
}

struct TFrameControl {
  uint32_t Width, Height, X, Y;
  uint16_t DelayNum, DelayDen;
  uint8_t Dispose, Blend;
};

struct TApngFile {
  std::string Error;  // the first rule broken; empty when none
  uint32_t Width = 0, Height = 0;
  uint8_t BitDepth = 0, ColorType = 0;
  uint32_t NumFrames = 0, Plays = 0;
  std::vector<uint32_t> Palette;  // 0xAARRGGBB
  std::vector<TFrameControl> Frames;
};

// Every chunk's CRC, the chunk order (IHDR first, acTL and the palette before the data, the
// default image's frame control before its IDAT and covering the screen, IEND last), sequence
// numbers 0, 1, 2... over fcTL and fdAT, every frame inside the screen with data of its own, and
// as many frames as acTL says.
TApngFile ReadApng(const std::vector<uint8_t>& B) {
  TApngFile f;
  static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (B.size() < 8 || std::memcmp(B.data(), kSig, 8) != 0) return f.Error = "no signature", f;
  size_t at = 8;
  uint32_t seq = 0;
  bool sawIdat = false, sawEnd = false, dataSinceControl = true;
  std::string first;
  for (int n = 0; at < B.size(); ++n) {
    if (sawEnd) return f.Error = "bytes after IEND", f;
    if (B.size() - at < 12) return f.Error = "truncated chunk", f;
    const uint32_t len = Be32(&B[at]);
    if (B.size() - at - 12 < len) return f.Error = "truncated chunk data", f;
    const std::string type(reinterpret_cast<const char*>(&B[at + 4]), 4);
    const uint8_t* d = &B[at + 8];
    if (Crc32(&B[at + 4], len + 4) != Be32(d + len)) return f.Error = "bad CRC in " + type, f;
    at += 12 + len;
    if (n == 0 && type != "IHDR") return f.Error = "IHDR not first", f;
    if (type == "IHDR") {
      f.Width = Be32(d), f.Height = Be32(d + 4), f.BitDepth = d[8], f.ColorType = d[9];
    } else if (type == "acTL") {
      if (sawIdat) return f.Error = "acTL after IDAT", f;
      f.NumFrames = Be32(d), f.Plays = Be32(d + 4);
    } else if (type == "PLTE") {
      if (sawIdat) return f.Error = "PLTE after IDAT", f;
      for (uint32_t i = 0; i + 3 <= len; i += 3) f.Palette.push_back(Px(d[i], d[i + 1], d[i + 2]));
    } else if (type == "tRNS") {
      if (len > f.Palette.size()) return f.Error = "tRNS longer than the palette", f;
      for (uint32_t i = 0; i < len; ++i)
        f.Palette[i] = d[i] == 0 ? (f.Palette[i] & 0xFFFFFF)
                                 : (f.Palette[i] & 0xFFFFFF) | uint32_t(d[i]) << 24;
    } else if (type == "fcTL") {
      if (Be32(d) != seq++) return f.Error = "fcTL out of sequence", f;
      if (!dataSinceControl) return f.Error = "fcTL without data", f;
      TFrameControl c{Be32(d + 4),
                      Be32(d + 8),
                      Be32(d + 12),
                      Be32(d + 16),
                      uint16_t(d[20] << 8 | d[21]),
                      uint16_t(d[22] << 8 | d[23]),
                      d[24],
                      d[25]};
      if (c.Width == 0 || c.Height == 0 || uint64_t(c.X) + c.Width > f.Width ||
          uint64_t(c.Y) + c.Height > f.Height)
        return f.Error = "frame outside the screen", f;
      if (c.Dispose > 2 || c.Blend > 1) return f.Error = "unknown dispose or blend op", f;
      if (f.Frames.empty() && (c.X || c.Y || c.Width != f.Width || c.Height != f.Height))
        return f.Error = "the default image's frame is not the screen", f;
      f.Frames.push_back(c);
      dataSinceControl = false;
    } else if (type == "IDAT") {
      if (f.Frames.size() != 1) return f.Error = "IDAT not under the first frame control", f;
      sawIdat = dataSinceControl = true;
    } else if (type == "fdAT") {
      if (Be32(d) != seq++) return f.Error = "fdAT out of sequence", f;
      if (!sawIdat || f.Frames.size() < 2) return f.Error = "fdAT before IDAT", f;
      dataSinceControl = true;
    } else if (type == "IEND") {
      sawEnd = true;
    } else {
      return f.Error = "unexpected chunk " + type, f;
    }
  }
  if (!sawEnd) return f.Error = "no IEND", f;
  if (!dataSinceControl) return f.Error = "last frame without data", f;
  if (f.NumFrames != f.Frames.size()) return f.Error = "acTL frame count is wrong", f;
  return f;
}

// --- Other decoders ---------------------------------------------------------------------------

struct TDecoded {
  std::string Error;                          // empty on success
  std::vector<std::vector<uint32_t>> Frames;  // composed, as Px gives
  std::vector<double> Seconds;
  int64_t Plays = -1;
};

std::vector<uint32_t> FromRgba(const uint8_t* P, size_t Pixels) {
  std::vector<uint32_t> out(Pixels);
  for (size_t i = 0; i < Pixels; ++i, P += 4) out[i] = Px(P[0], P[1], P[2], P[3]);
  return out;
}

std::string ReadText(const fs::path& File) {
  std::ifstream in(File, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteBytes(const fs::path& File, const std::vector<uint8_t>& Bytes) {
  std::ofstream(File, std::ios::binary)
      .write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
}

bool HavePillow() {
  return std::system("/usr/bin/python3 -c 'import PIL.Image' >/dev/null 2>&1") == 0;
}
bool HaveApngdis() {
  return std::system("command -v apngdis >/dev/null 2>&1") == 0;
}

// Pillow composes APNG frames itself: each frame converted to RGBA, its duration in ms, the loop.
TDecoded DecodeWithPillow(const fs::path& File, uint32_t W, uint32_t H) {
  TDecoded r;
  const fs::path dir = File.parent_path();
  std::ofstream(dir / "decode.py") << "import sys\n"
                                      "from PIL import Image, ImageSequence\n"
                                      "im = Image.open(sys.argv[1])\n"
                                      "out = open(sys.argv[2], 'wb')\n"
                                      "print(im.info.get('loop', -1))\n"
                                      "for f in ImageSequence.Iterator(im):\n"
                                      "    print(f.info.get('duration', -1))\n"
                                      "    out.write(f.convert('RGBA').tobytes())\n";
  const std::string cmd = "/usr/bin/python3 " + (dir / "decode.py").string() + " " + File.string() +
                          " " + (dir / "pillow.rgba").string() + " >" +
                          (dir / "pillow.txt").string() + " 2>&1";
  if (std::system(cmd.c_str()) != 0) return r.Error = ReadText(dir / "pillow.txt"), r;
  std::istringstream text(ReadText(dir / "pillow.txt"));
  text >> r.Plays;
  for (double ms; text >> ms;) r.Seconds.push_back(ms / 1000);
  const std::string pixels = ReadText(dir / "pillow.rgba");
  const size_t frameBytes = size_t(W) * H * 4;
  for (size_t at = 0; at + frameBytes <= pixels.size(); at += frameBytes)
    r.Frames.push_back(FromRgba(reinterpret_cast<const uint8_t*>(pixels.data()) + at, W * H));
  return r;
}

// apngdis writes each composed frame as a PNG (read here by libpng) and its delay as text.
TDecoded DecodeWithApngdis(const fs::path& File) {
  TDecoded r;
  const fs::path dir = File.parent_path() / "apngdis";
  fs::create_directories(dir);
  fs::copy_file(File, dir / "anim.png", fs::copy_options::overwrite_existing);
  const std::string cmd = "cd " + dir.string() + " && apngdis anim.png frame_ >log.txt 2>&1";
  if (std::system(cmd.c_str()) != 0) return r.Error = ReadText(dir / "log.txt"), r;
  std::vector<std::pair<int, fs::path>> pngs;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("frame_", 0) == 0 && e.path().extension() == ".png")
      pngs.emplace_back(std::stoi(n.substr(6)), e.path());
  }
  std::sort(pngs.begin(), pngs.end());
  for (const auto& [n, png] : pngs) {
    TPngImage image;
    image.LoadFromFile(png.string());
    const std::vector<uint8_t> rgba = image.RGBAPixels();
    r.Frames.push_back(FromRgba(rgba.data(), rgba.size() / 4));
    fs::path txt = png;
    txt.replace_extension(".txt");
    unsigned num = 0, den = 0;
    if (std::sscanf(ReadText(txt).c_str(), "delay=%u/%u", &num, &den) != 2)
      return r.Error = "no delay in " + txt.string(), r;
    r.Seconds.push_back(double(num) / (den ? den : 100));
  }
  return r;
}

// The first difference between the animation and what a decoder composed, or "".
std::string CompareFrames(const TAnimation& A, const TDecoded& D, const char* Decoder) {
  std::ostringstream why;
  if (!D.Error.empty()) return std::string(Decoder) + " failed: " + D.Error;
  // A frame that shows what the one before shows lengthens it: compared as one on both sides.
  auto merge = [](const std::vector<std::vector<uint32_t>>& Frames,
                  const std::vector<double>& Seconds) {
    std::vector<std::pair<const std::vector<uint32_t>*, double>> shown;
    for (size_t k = 0; k < Frames.size() && k < Seconds.size(); ++k)
      if (!shown.empty() && *shown.back().first == Frames[k])
        shown.back().second += Seconds[k];
      else
        shown.emplace_back(&Frames[k], Seconds[k]);
    return shown;
  };
  std::vector<double> seconds;
  for (const TFrameDuration& d : A.Durations) seconds.push_back(d.Seconds());
  const auto want = merge(A.Frames, seconds), got = merge(D.Frames, D.Seconds);
  if (want.size() != got.size())
    return why << Decoder << " showed " << got.size() << " pictures, not " << want.size(),
           why.str();
  for (size_t k = 0; k < want.size(); ++k) {
    const std::vector<uint32_t>&a = *want[k].first, &d = *got[k].first;
    for (size_t i = 0; i < a.size(); ++i)
      if (d[i] != a[i])
        return why << Decoder << ": picture " << k << " pixel (" << i % A.W << ", " << i / A.W
                   << ") is " << std::hex << d[i] << ", not " << a[i],
               why.str();
    // Durations that do not fit 16 bits come out as the nearest fraction that does.
    if (std::abs(got[k].second - want[k].second) > 1e-4)
      return why << Decoder << ": picture " << k << " lasts " << got[k].second << " s, not "
                 << want[k].second,
             why.str();
  }
  return "";
}

// --- The fixtures -----------------------------------------------------------------------------

// An opaque sprite crossing a transparent screen past a still one: clearing its old place
// (background disposal) or blending over it keeps each frame to the sprite.
TAnimation SpriteOnClear(TAnimationFormat Format, uint8_t ColorType) {
  TAnimation a;
  a.W = 14, a.H = 8;
  a.Facts.Format = Format;
  a.Facts.PngColorType = ColorType;
  for (uint32_t i = 0; i < 5; ++i) {
    auto& f = a.Add(0);
    a.Box(f, 1, 5, 2, 2, Px(0, 200, 0));
    a.Box(f, 2 * i, 1 + i % 2, 3, 3, Px(220, 10, 10));
    a.Box(f, 2 * i + 1, 2 + i % 2, 1, 1, Px(255, 255, 0));
  }
  a.Loop = 2;
  return a;
}

// A picture of more than 256 colours under a pop-up that comes and goes: restoring what was under
// it (previous disposal) undoes it in no pixel; a frame repeats.
TAnimation PopUp() {
  TAnimation a;
  a.W = 24, a.H = 18;
  a.Facts.Format = TAnimationFormat::Gif;
  auto& bg = a.Add(0);
  for (uint32_t y = 0; y < a.H; ++y)
    for (uint32_t x = 0; x < a.W; ++x)
      bg[size_t(y) * a.W + x] = Px(uint8_t(x * 10), uint8_t(y * 14), uint8_t((x * y * 7) & 0xFF));
  const std::vector<uint32_t> picture = bg;
  a.Box(a.Again(), 3, 4, 6, 5, Px(0, 0, 255));
  a.Frames.push_back(picture), a.Durations.push_back({0, 100});
  a.Box(a.Again(), 12, 9, 7, 4, Px(255, 255, 255));
  a.Again();
  a.Frames.push_back(picture), a.Durations.push_back({3, 100});
  a.Loop = -1;
  return a;
}

// Translucent layers: partial alpha appears, moves, turns an opaque pixel translucent and goes
// back to clear, so that "over" is wrong wherever a changed pixel is not opaque.
TAnimation Translucent() {
  TAnimation a;
  a.W = 10, a.H = 9;
  a.Facts.Format = TAnimationFormat::Png;
  a.Facts.PngColorType = 6;
  auto& f0 = a.Add(0);
  a.Box(f0, 1, 1, 4, 4, Px(0, 0, 255, 128));
  a.Box(f0, 6, 6, 3, 2, Px(10, 200, 30));
  auto& f1 = a.Again();
  a.Box(f1, 3, 2, 4, 4, Px(255, 0, 0, 77));
  a.Box(f1, 6, 6, 1, 1, Px(10, 200, 30, 1));
  auto& f2 = a.Again();
  a.Box(f2, 0, 0, 10, 3, 0);
  a.Box(f2, 7, 7, 2, 1, Px(255, 255, 255));
  auto& f3 = a.Again();
  a.Box(f3, 4, 4, 2, 2, Px(90, 90, 0, 254));
  a.Loop = 0;
  return a;
}

// A truecolour PNG of more than 256 colours, translucent or opaque, whose rows are filtered: a
// gradient under a bar that moves, a translucent hole that opens.
TAnimation Gradient(bool Alpha) {
  TAnimation a;
  a.W = 21, a.H = 17;
  a.Facts.Format = TAnimationFormat::Png;
  a.Facts.PngColorType = Alpha ? 6 : 2;
  auto& bg = a.Add(0);
  for (uint32_t y = 0; y < a.H; ++y)
    for (uint32_t x = 0; x < a.W; ++x)
      bg[size_t(y) * a.W + x] = Px(uint8_t(x * 12), uint8_t(y * 15), uint8_t(x * y),
                                   Alpha ? uint8_t(255 - x * y / 2) : 255);
  const std::vector<uint32_t> picture = bg;
  for (uint32_t i = 1; i < 4; ++i) {
    a.Frames.push_back(picture), a.Durations.push_back({i, 30});
    a.Box(a.Frames.back(), 2 + 3 * i, 1, 3, 15, Px(250, 200, 0));
    a.Box(a.Frames.back(), 1, 2 * i, 4, 3, Alpha ? Px(0, 0, 90, 33) : Px(0, 0, 90));
  }
  return a;
}

// Opaque greys (a grey PNG), then grey with alpha.
TAnimation Greys(bool Alpha) {
  TAnimation a;
  a.W = 9, a.H = 7;
  a.Facts.Format = TAnimationFormat::Png;
  a.Facts.PngColorType = Alpha ? 4 : 0;
  for (uint32_t i = 0; i < 4; ++i) {
    auto& f = a.Add(Px(40, 40, 40));
    for (uint32_t x = 0; x < a.W; ++x)
      f[x] = Px(uint8_t(x * 30 + i), uint8_t(x * 30 + i), uint8_t(x * 30 + i));
    a.Box(f, i, 2, 3, 3, Alpha ? Px(200, 200, 200, uint8_t(60 * i)) : Px(250, 250, 250));
  }
  return a;
}

// A palette PNG whose frames keep to its palette (a translucent entry among them), and one whose
// composition leaves it (a colour of no entry: a translucent entry over another).
TAnimation PaletteSource(bool Leaves) {
  TAnimation a;
  a.W = 8, a.H = 8;
  a.Facts.Format = TAnimationFormat::Png;
  a.Facts.PngColorType = 3;
  a.Facts.PngPalette = {Px(9, 9, 9), Px(255, 0, 0), 0x00FF00FFu, Px(0, 0, 255, 100), Px(0, 255, 0)};
  auto& f0 = a.Add(Px(9, 9, 9));
  a.Box(f0, 2, 2, 3, 3, Px(255, 0, 0));
  auto& f1 = a.Again();
  a.Box(f1, 0, 0, 2, 8, 0);
  a.Box(f1, 5, 5, 2, 2, Px(0, 0, 255, 100));
  auto& f2 = a.Again();
  a.Box(f2, 3, 3, 1, 1, Leaves ? Px(128, 0, 128, 190) : Px(0, 255, 0));
  return a;
}

// A 1x1 screen: colours, a transparent frame, repeats, durations to reduce or round.
TAnimation OnePixel() {
  TAnimation a;
  a.W = 1, a.H = 1;
  a.Facts.Format = TAnimationFormat::WebP;
  a.Add(Px(1, 2, 3));
  a.Again();
  a.Add(0);
  a.Add(Px(1, 2, 3, 200));
  a.Again();
  a.Durations = {{0, 1000}, {70000, 1000}, {1, 1000}, {100003, 1000}, {65535, 65535}};
  a.Loop = 7;
  return a;
}

struct TCase {
  const char* Name;
  TAnimation (*Make)();
  uint8_t ColorType;  // what the walk must choose
};

const TCase kCases[] = {
    {"SpriteGif", [] { return SpriteOnClear(TAnimationFormat::Gif, 6); }, 3},
    {"SpriteRgbaPng", [] { return SpriteOnClear(TAnimationFormat::Png, 6); }, 3},
    {"PopUp", PopUp, 2},
    {"Translucent", Translucent, 6},
    {"GradientRgbPng", [] { return Gradient(false); }, 2},
    {"GradientRgbaPng", [] { return Gradient(true); }, 6},
    {"Grey", [] { return Greys(false); }, 0},
    {"GreyAlpha", [] { return Greys(true); }, 4},
    {"PaletteKept", [] { return PaletteSource(false); }, 3},
    {"PaletteLeft", [] { return PaletteSource(true); }, 3},
    {"OnePixel", OnePixel, 3},
};

class ApngRoundTrip : public testing::TestWithParam<TCase> {};

// Every fixture with every choice allowed and with none (each frame drawn over what the last
// left): decoded by both players as the input, the plays count as the loop says.
TEST_P(ApngRoundTrip, PlaysAsTheInputInPillowAndApngdis) {
  const bool pillow = HavePillow(), apngdis = HaveApngdis();
  if (!pillow && !apngdis) GTEST_SKIP() << "neither Pillow (/usr/bin/python3) nor apngdis found";
  const TAnimation a = GetParam().Make();
  TFixtureSource source(a);
  const TApngColorPlan plan = PlanApngColors(source, Identity(a.Frames.size()));
  ASSERT_FALSE(plan.Failure);
  EXPECT_EQ(plan.ColorType, GetParam().ColorType);
  for (bool choices : {true, false}) {
    SCOPED_TRACE(choices ? "all choices" : "no disposal, no over, no repeats merged");
    TApngSettings settings = SettingsFor(a, plan);
    settings.UseBackground = settings.UsePrevious = settings.UseOver = choices;
    if (!choices) settings.Colors.Repeats.clear();  // each written again, as one pixel
    const std::vector<uint8_t> bytes = EncodeApng(a, settings);
    const TApngFile file = ReadApng(bytes);
    ASSERT_EQ(file.Error, "");
    const size_t repeats =
        std::count(settings.Colors.Repeats.begin(), settings.Colors.Repeats.end(), true);
    EXPECT_EQ(file.Frames.size(), a.Frames.size() - repeats);
    EXPECT_EQ(file.ColorType, plan.ColorType);
    EXPECT_EQ(file.Plays, ApngPlays(a.Loop));
    testsupport::TempDir dir;
    const fs::path path = dir.path() / "anim.png";
    WriteBytes(path, bytes);
    if (pillow) {
      const TDecoded d = DecodeWithPillow(path, a.W, a.H);
      EXPECT_EQ(CompareFrames(a, d, "Pillow"), "");
      EXPECT_EQ(d.Plays, int64_t(ApngPlays(a.Loop)));
    }
    if (apngdis) {
      EXPECT_EQ(CompareFrames(a, DecodeWithApngdis(path), "apngdis"), "");
    }
  }
  if (!pillow) GTEST_SKIP() << "Pillow not found: checked with apngdis only";
  if (!apngdis) GTEST_SKIP() << "apngdis not found: checked with Pillow only";
}

// The same bytes whichever order and threads encode the frames, and whether the changed boxes
// handed over are tight or the whole screen.
TEST_P(ApngRoundTrip, BytesDependOnNeitherEncodingOrderNorChangedHints) {
  const TAnimation a = GetParam().Make();
  TFixtureSource source(a);
  const TApngSettings settings = SettingsFor(a, PlanApngColors(source, Identity(a.Frames.size())));
  const std::vector<uint8_t> forward = EncodeApng(a, settings);
  EXPECT_EQ(EncodeApng(a, settings, TEncodeOrder::Backward), forward);
  EXPECT_EQ(EncodeApng(a, settings, TEncodeOrder::Threads), forward);
  EXPECT_EQ(EncodeApng(a, settings, TEncodeOrder::Forward, false), forward);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ApngRoundTrip, testing::ValuesIn(kCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Frames are cropped to what changed: the sprite's frames to a part of the screen, a repeated
// frame and the pop-up's first leaving (restored by its disposal) to one pixel, its second leaving
// (after a repeat) to its box.
TEST(ApngEncoder, CropsEachFrameToWhatChanged) {
  {
    const TAnimation a = SpriteOnClear(TAnimationFormat::Png, 6);
    TFixtureSource source(a);
    const TApngFile f =
        ReadApng(EncodeApng(a, SettingsFor(a, PlanApngColors(source, Identity(5)))));
    ASSERT_EQ(f.Error, "");
    for (size_t k = 1; k < f.Frames.size(); ++k)
      EXPECT_LE(f.Frames[k].Width * f.Frames[k].Height, a.W * a.H / 2) << k;
  }
  const TAnimation a = PopUp();
  TFixtureSource source(a);
  TApngSettings settings = SettingsFor(a, PlanApngColors(source, Identity(6)));
  {
    // The repeat merged: the frame before it lasts both durations.
    const TApngFile f = ReadApng(EncodeApng(a, settings));
    ASSERT_EQ(f.Error, "");
    ASSERT_EQ(f.Frames.size(), 5u);
    EXPECT_EQ(f.Frames[3].DelayNum, 7 + 7);
    EXPECT_EQ(f.Frames[3].DelayDen, 100);
  }
  settings.Colors.Repeats.clear();
  const TApngFile f = ReadApng(EncodeApng(a, settings));
  ASSERT_EQ(f.Error, "");
  ASSERT_EQ(f.Frames.size(), 6u);
  const uint32_t areas[] = {24 * 18, 6 * 5, 1, 7 * 4, 1, 7 * 4};
  for (size_t k = 0; k < 6; ++k) EXPECT_EQ(f.Frames[k].Width * f.Frames[k].Height, areas[k]) << k;
}

// The colour plan: the storage chosen and the palette's entries in their order.
TEST(ApngColorPlan, KeepsThePaletteInItsOrderAndFallsBackWhenFramesLeaveIt) {
  {
    const TAnimation a = PaletteSource(false);
    TFixtureSource source(a);
    const TApngColorPlan plan = PlanApngColors(source, {2, 0, 1, 0});
    EXPECT_EQ(plan.ColorType, 3);
    EXPECT_EQ(plan.Palette, a.Facts.PngPalette);  // it has a transparent entry already
    EXPECT_EQ(plan.BitDepth, 4);
  }
  {
    const TAnimation a = PaletteSource(true);
    TFixtureSource source(a);
    const TApngColorPlan plan = PlanApngColors(source, Identity(3));
    ASSERT_EQ(plan.ColorType, 3);  // the colours found, the translucent first
    EXPECT_NE(std::find(plan.Palette.begin(), plan.Palette.end(), Px(128, 0, 128, 190)),
              plan.Palette.end());
    EXPECT_NE(plan.Palette, a.Facts.PngPalette);
    EXPECT_NE(plan.Palette[0] >> 24, 0xFFu);
  }
  {
    // Repeats: a frame shown again, neighbours that compose alike, not frames far apart that do.
    const TAnimation a = PopUp();
    TFixtureSource source(a);
    EXPECT_EQ(PlanApngColors(source, Identity(6)).Repeats,
              (std::vector<bool>{false, false, false, false, true, false}));
    EXPECT_EQ(PlanApngColors(source, {5, 4, 3, 3, 2, 0}).Repeats,
              (std::vector<bool>{false, false, true, true, false, false}));
  }
  {
    // A 16-bit RGB PNG, composed at 8 bits, opaque: RGB at 8 bits, the source's depth told.
    TAnimation a = PopUp();
    a.Facts.Format = TAnimationFormat::Png;
    a.Facts.PngColorType = 2;
    a.Facts.PngBitDepth = 16;
    TFixtureSource source(a);
    const TApngColorPlan plan = PlanApngColors(source, Identity(6));
    EXPECT_EQ(plan.ColorType, 2);
    EXPECT_EQ(plan.BitDepth, 8);
    EXPECT_EQ(plan.SourceBitDepth, 16);
  }
  {
    // A truecolour PNG of few colours, none partly transparent (what converters make of a GIF),
    // takes a palette.
    const TAnimation a = SpriteOnClear(TAnimationFormat::Png, 2);
    TFixtureSource source(a);
    EXPECT_EQ(PlanApngColors(source, Identity(5)).ColorType, 3);
  }
  {
    const TAnimation a = PopUp();
    TFixtureSource source(a);
    const TApngColorPlan plan = PlanApngColors(source, {0, 9});
    EXPECT_EQ(plan.Failure.Kind, TFailureKind::Damaged);
    EXPECT_EQ(plan.Failure.Cause, "no frame");
  }
}

TEST(ApngEncoder, DelaysAndPlaysAsTheFrameControlsHoldThem) {
  struct {
    TFrameDuration In;
    uint16_t Num, Den;
  } const delays[] = {
      {{7, 100}, 7, 100},
      {{0, 1000}, 0, 1000},
      {{3, 0}, 3, 0},
      {{65535, 65535}, 65535, 65535},
      {{70000, 1000}, 70, 1},
      {{65536, 100}, 16384, 25},
      {{100003, 1000}, 33301, 333},
      {{1, 100000}, 1, 65535},
      {{1u << 31, 3}, 65535, 1},
      {{200000, 0}, 2000, 1},
  };
  for (const auto& d : delays) {
    uint16_t num = 1, den = 1;
    ApngDelay(d.In, num, den);
    EXPECT_EQ(num, d.Num) << d.In.Num << "/" << d.In.Den;
    EXPECT_EQ(den, d.Den) << d.In.Num << "/" << d.In.Den;
  }
  EXPECT_EQ(ApngPlays(0), 0u);
  EXPECT_EQ(ApngPlays(-1), 1u);
  EXPECT_EQ(ApngPlays(1), 2u);
  EXPECT_EQ(ApngPlays(65535), 65536u);
  EXPECT_EQ(ApngPlays(INT32_MAX), 0x7FFFFFFFu);
}

// A pixel the plan did not foresee fails the encoding with that cause instead of writing another
// colour; a setup of other frames than the writer's is refused.
TEST(ApngEncoder, RefusesPixelsOutsideThePlanAndMismatchedSetups) {
  const TAnimation a = Translucent();
  TApngColorPlan rgb;
  rgb.ColorType = 2;
  EXPECT_EQ(testsupport::ErrorOf([&] { EncodeApng(a, SettingsFor(a, rgb)); }),
            "A frame holds a colour that the APNG colour plan did not foresee");
  TApngEncoder encoder(SettingsFor(a, rgb));
  TEncodeSetup setup;
  setup.ScreenWidth = a.W;
  setup.ScreenHeight = a.H;
  setup.FrameCount = 3;
  EXPECT_EQ(testsupport::ErrorOf([&] { encoder.Begin(setup); }),
            "The APNG writer's setup does not match its frames");
  TApngColorPlan rgba;
  rgba.Repeats = {false, true, false, false};
  EXPECT_EQ(testsupport::ErrorOf([&] { EncodeApng(a, SettingsFor(a, rgba)); }),
            "A frame planned as a repeat differs from the frame before it");
}

}  // namespace
