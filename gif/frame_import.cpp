// Making frames: from a bitmap (palette bitmaps taken over with their colour table, every other
// kind reduced to an 8-bit palette bitmap first), from another frame, or from any graphic that can
// give a bitmap; and TGIFImage::Add, which creates the frames and hands them their source.
#include <cstring>
#include <memory>
#include <vector>

#include "gif/gif_model.h"
#include "gif/palettes.h"
#include "gif/reduction.h"
#include "gif/row_access.h"

namespace {

constexpr int kMaxFrameDimension = 65535;
const char* const kConverting = "Converting";

bool IsPaletteFormat(TPixelFormat F) {
  return F == pf1bit || F == pf4bit || F == pf8bit;
}

// The format a bitmap's pixels are read in. A device-dependent bitmap counts as the palette format
// of its bit depth, if it has one.
TPixelFormat SourceFormat(const TBitmap& Bitmap) {
  TPixelFormat format = Bitmap.PixelFormat();
  if (format != pfDevice || Bitmap.HandleType() != bmDDB) return format;
  switch (PixelFormatBits(format)) {
    case 1:
      return pf1bit;
    case 4:
      return pf4bit;
    case 8:
      return pf8bit;
    default:
      return pfDevice;
  }
}

void ReportProgress(TGIFFrame& Frame, TProgressStage Stage, int Percent) {
  Frame.Image()->Progress(&Frame, Stage, uint8_t(Percent), Stage == psEnding, TRect{}, kConverting);
}

// Reads the rows of Reader into the frame's pixels (Width bytes per row, top row first), Unpack
// turning one reader row into one frame row; progress every 32nd row.
template <class TUnpack>
void ImportRows(TGIFFrame& Frame, TDIBReader& Reader, TUnpack Unpack) {
  const int width = Frame.Width(), height = Frame.Height();
  uint8_t* dest = Frame.Data();
  for (int y = 0; y < height; ++y) {
    if (y % 32 == 0) ReportProgress(Frame, psRunning, MulDiv(y, 100, height));
    Unpack(Reader.Scanline(y), dest + size_t(y) * size_t(width), width);
  }
}

void ImportPixels(TGIFFrame& Frame, TBitmap& Cached, TPixelFormat Format) {
  TDIBReader reader(&Cached, Format);
  TGIFLocalColorMap* map = Frame.ColorMap();
  switch (Format) {
    case pf8bit: {
      if (Cached.HandleType() == bmDDB)
        map->ImportPalette(Cached.Palette());
      else
        map->ImportDIBColors(Cached.CanvasHandle());
      ImportRows(Frame, reader, [](const uint8_t* src, uint8_t* dst, int width) {
        std::memcpy(dst, src, size_t(width));
      });
      // A table of fewer than 256 colours leaves room for indices it does not hold.
      const int count = map->Count();
      if (count < 256) {
        bool changed = false;
        uint8_t* p = Frame.Data();
        const size_t size = size_t(Frame.Width()) * size_t(Frame.Height());
        for (size_t i = 0; i < size; ++i) {
          if (p[i] >= count) {
            p[i] = 0;
            changed = true;
          }
        }
        if (changed) Frame.Image()->Warning(&Frame, gsWarning, "Bitmap image is not valid");
      }
      break;
    }
    case pf4bit:
      map->ImportPalette(Cached.Palette());
      ImportRows(Frame, reader, [](const uint8_t* src, uint8_t* dst, int width) {
        for (int x = 0; x < width; ++x)
          dst[x] = (x & 1) ? uint8_t(src[x >> 1] & 0x0F) : uint8_t(src[x >> 1] >> 4);
      });
      break;
    case pf1bit:
      map->ImportPalette(Cached.Palette());
      ImportRows(Frame, reader, [](const uint8_t* src, uint8_t* dst, int width) {
        for (int x = 0; x < width; ++x) dst[x] = (src[x >> 3] >> (7 - (x & 7))) & 1;
      });
      break;
    default:
      // Only a reduction that keeps true colour (rmNone) gets here; a GIF frame cannot hold it.
      throw GIFException("True-colour frames are not supported: choose a color reduction mode");
  }
}

void ImportBitmap(TGIFFrame& Frame, TBitmap& Source) {
  Frame.Clear();
  if (Source.Empty()) return;
  if (Source.Width() > kMaxFrameDimension || Source.Height() > kMaxFrameDimension)
    throw GIFException(
        Format("Bitmap of %d x %d pixels is too large for a GIF frame (at most %d x %d)",
               Source.Width(), Source.Height(), kMaxFrameDimension, kMaxFrameDimension));

  // The setters allocate the Width x Height pixel bytes, zeroed, and grow the logical screen.
  Frame.SetWidth(Source.Width());
  Frame.SetHeight(Source.Height());

  TGIFImage* image = Frame.Image();
  TPixelFormat format = SourceFormat(Source);
  std::unique_ptr<TBitmap> cached;
  if (IsPaletteFormat(format)) {
    cached = std::make_unique<TBitmap>();
    cached->Assign(&Source);
  } else {
    // Converts Source itself to 24 bits on the way (every mode but rmNone).
    HPALETTE palette = image->ColorReduction() == rmPalette ? Source.Palette() : nullptr;
    cached = ConvertToPaletteBitmap(&Source, image->ColorReduction(), image->DitherMode(),
                                    image->ReductionBits(), palette);
    format = cached->PixelFormat();
  }
  if (cached->Width() != Frame.Width() || cached->Height() != Frame.Height())
    throw GIFException(Format("Color reduction gave a %d x %d bitmap for a %d x %d image",
                              cached->Width(), cached->Height(), Frame.Width(), Frame.Height()));

  ReportProgress(Frame, psStarting, 0);
  if (!IsPaletteFormat(format)) format = pf24bit;
  try {
    ImportPixels(Frame, *cached, format);
    if (Source.Transparent()) {
      // An unsorted table is searched from its end, so black padding wins over a used black.
      int index = Frame.ColorMap()->IndexOf(Source.TransparentColor());
      if (index >= 0) {
        auto* gce = new TGIFGraphicControlExtension(&Frame);
        gce->SetTransparent(true);
        gce->SetTransparentColorIndex(uint8_t(index));
      }
    }
  } catch (...) {
    ReportProgress(Frame, psEnding, 0);
    throw;
  }
  ReportProgress(Frame, psEnding, 100);
  Frame.SetBitmap(std::move(cached));
}

// A copy of every extension of From on To, each of its own kind. The blocks that only a reader
// fills carry nothing beyond their kind (and an application block its identifier).
void CopyExtensions(const TGIFExtensionList& From, TGIFFrame& To) {
  for (int i = 0; i < From.Count(); ++i) {
    TGIFExtension* source = From.Extensions(i);
    if (auto* gce = dynamic_cast<TGIFGraphicControlExtension*>(source))
      (new TGIFGraphicControlExtension(&To))->Assign(gce);
    else if (auto* loop = dynamic_cast<TGIFAppExtNSLoop*>(source))
      (new TGIFAppExtNSLoop(&To))->Assign(loop);
    else if (auto* app = dynamic_cast<TGIFApplicationExtension*>(source))
      new TGIFUnknownAppExtension(&To, app->Ident());
    else if (dynamic_cast<TGIFTextExtension*>(source))
      new TGIFTextExtension(&To);
    else if (dynamic_cast<TGIFCommentExtension*>(source))
      new TGIFCommentExtension(&To);
    else
      throw GIFException("Object type not supported for operation");
  }
}

// Deletes a frame that was not completed, and puts back the logical screen it grew.
class TNewFrameGuard {
 public:
  explicit TNewFrameGuard(TGIFImage* Image)
      : FImage(Image), FWidth(Image->Header()->Width()), FHeight(Image->Header()->Height()) {
    FFrame = new TGIFFrame(Image);
  }
  ~TNewFrameGuard() {
    if (!FFrame) return;
    delete FFrame;
    FImage->Header()->SetWidth(uint16_t(FWidth));
    FImage->Header()->SetHeight(uint16_t(FHeight));
  }
  TNewFrameGuard(const TNewFrameGuard&) = delete;
  TNewFrameGuard& operator=(const TNewFrameGuard&) = delete;

  TGIFFrame* Frame() const { return FFrame; }
  TGIFFrame* Release() {
    TGIFFrame* frame = FFrame;
    FFrame = nullptr;
    return frame;
  }

 private:
  TGIFImage* FImage;
  TGIFFrame* FFrame;
  int FWidth, FHeight;
};

TGIFFrame* AddFrame(TGIFImage* Image, TPersistent* Source) {
  TNewFrameGuard guard(Image);
  guard.Frame()->Assign(Source);
  return guard.Release();
}

}  // namespace

TGIFFrame* TGIFImage::Add(TPersistent* Source) {
  TGIFFrame* last = nullptr;
  if (auto* gif = dynamic_cast<TGIFImage*>(Source)) {
    // Counted first, so that adding an image to itself copies each of its frames once.
    const int count = gif->Images()->Count();
    for (int i = 0; i < count; ++i) last = AddFrame(this, gif->Images()->Frames(i));
  } else if (dynamic_cast<TGraphic*>(Source) || dynamic_cast<TGIFFrame*>(Source)) {
    last = AddFrame(this, Source);
  } else {
    throw GIFException("Object type not supported for operation");
  }
  Changed(this);
  return last;
}

void TGIFFrame::Assign(TPersistent* Source) {
  if (Source == this) return;
  if (Source == nullptr) {
    Clear();
    return;
  }
  if (auto* frame = dynamic_cast<TGIFFrame*>(Source)) {
    Clear();
    if (frame->Empty()) return;
    // Copied as it is, without the bounds setter; the logical screen is then grown to hold it so
    // that no saved frame lies outside the screen.
    FImageDescriptor.Left = frame->FImageDescriptor.Left;
    FImageDescriptor.Top = frame->FImageDescriptor.Top;
    FImageDescriptor.Width = frame->FImageDescriptor.Width;
    FImageDescriptor.Height = frame->FImageDescriptor.Height;
    FImageDescriptor.PackedFields = frame->FImageDescriptor.PackedFields;
    FImage->SetWidth(FImage->Width());
    FImage->SetHeight(FImage->Height());
    frame->Restore();
    FData = frame->FData;
    FColorMap->Assign(frame->ActiveColorMap());
    CopyExtensions(*frame->Extensions(), *this);
    if (frame->HasBitmap()) {
      auto bitmap = std::make_unique<TBitmap>();
      bitmap->Assign(frame->Bitmap());
      FBitmap = std::move(bitmap);
    }
    return;
  }
  if (auto* bitmap = dynamic_cast<TBitmap*>(Source)) {
    ImportBitmap(*this, *bitmap);
    return;
  }
  if (auto* graphic = dynamic_cast<TGraphic*>(Source)) {
    Clear();
    if (graphic->Empty()) return;
    // Through a bitmap that the graphic paints itself into (its AssignTo).
    TBitmap bitmap;
    bitmap.Assign(graphic);
    Assign(&bitmap);
    return;
  }
  TGIFItem::Assign(Source);
}
