#include "formats/gif/gif_strip.h"

#include "formats/gif/gif_compose_internal.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "streams/streams.h"

namespace lightbox {

bool LoadGIFFramesForStrip(TStream& stream, const std::string& fileName, const TIOParams& settings,
                           TProgressRec& progress,
                           const std::function<bool(const TGIFStripFrame&)>& onFrame) {
  bool localAbort = false;
  TProgressRec rec = progress;
  if (!rec.Aborting) rec.Aborting = &localAbort;
  int32_t last = -99;
  TIEBufferedReadStream s(stream, 65536);
  gif::FileIndex index;
  gif::BuildIndex(s, index);
  if (index.result != gif::WalkResult::Ok || index.frames.empty()) {
    SetAborting(rec, index.result == gif::WalkResult::NotGIF      ? "not a GIF file"
                     : index.result == gif::WalkResult::Truncated ? "the file ends inside its header"
                                                                  : "the GIF file holds no image");
    return false;
  }
  const int32_t count = int32_t(index.frames.size());
  gif::ComposeState st;
  st.pixelLimit = PixelLimit(rec);
  gif::FrameBuffers buf;
  int32_t prevDelay = 100;
  for (int32_t a = 0; a < count && !IsAborting(rec); ++a) {
    const gif::FrameEntry& f = index.frames[size_t(a)];
    if (f.width == 0 || f.height == 0) {
      SetAborting(rec, "a GIF frame has no pixels (width or height 0)");
      break;
    }
    TIOParams params;
    params.Assign(settings);
    params.ResetInfo();
    gif::FillHeaderParams(params, index);
    params.GIF_Comments = index.comments;
    params.SetImageCount(count);
    TIEBitmap bitmap;
    bitmap.SetPixelLimit(PixelLimit(rec));
    bool ok;
    const char* why = "the GIF frame cannot be decoded";
    if (count == 1) {
      gif::FillFrameParams(params, index, f);
      const TIEPixelFormat format = gif::FramePixelFormat(index, f, params.NativePixelFormat);
      std::unique_ptr<TIEMask> mask;
      int cs = -1;
      gif::GatherFrameData(s, f.dataPos, cs, buf.codes, f.dataEnd);
      gif::FrameDecoded got;
      ok = gif::PassesSizeGuard(index, f, format) &&
           gif::DecodeFrame(buf.codes, cs, f, buf.indices, st.pixelLimit, &why, &got);
      if (ok && got.pixels == 0) {
        ok = false;
        why = got.damaged ? "the GIF frame's image data is corrupt"
                          : "the GIF frame's image data gives no pixels";
      }
      ok = ok && gif::WriteFrameBitmap(index, f, buf.indices, format, false, bitmap, mask, st.pixelLimit);
      if (ok && mask) bitmap.TakeFromTIEMask(*mask);
      if (ok && got.Partial(f)) params.AddLoadWarning(gif::PartialFrameWarning(-1, got));
    } else {
      // The last composite is not composed on: it moves into the bitmap.
      ok = gif::ComposeNext(st, index, s, params, buf, &why) && gif::ReportPartialFrames(st, params, &why) &&
           gif::StoreComposite(st, bitmap, a + 1 < count);
    }
    if (!ok) {
      SetAborting(rec, why);
      break;
    }
    params.SetImageIndex(a);
    params.FileType = ioGIF;
    params.Filename = fileName;
    TGIFStripFrame frame;
    frame.Index = a;
    frame.Bitmap = &bitmap;
    frame.Params = &params;
    frame.Background = params.GIF_Background;
    frame.DelayMs = params.GIF_DelayTime >= 1 ? params.GIF_DelayTime * 10 : prevDelay;
    prevDelay = frame.DelayMs;
    if (!onFrame(frame)) break;
    ReportProgress(rec, int32_t(int64_t(a + 1) * 100 / count), last);
  }
  s.SyncSource();
  return !IsAborting(rec);
}

}  // namespace lightbox
