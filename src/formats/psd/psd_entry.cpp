// The PSD load and params-only bodies: merged image, single-layer transparency, or the merge of the layers.
#include "formats/format_row.h"
#include "formats/psd/psd_probe.h"
#include "formats/psd/psd_reader.h"
#include "image/iebitmap.h"
#include "image/settings.h"

namespace lightbox {

int LoadBodyPSD(TIELoadContext& ctx) {
  TIOParams& p = ctx.Params;
  ctx.Bitmap.RemoveAlphaChannel();
  TIELayerList layers;
  DecodePsdStream(ctx.Stream, &ctx.Bitmap, p, &layers, p.PSD_LoadLayers, ctx.Progress);
  // No viewer takes the layers here: they end in the bitmap, as transparency or as their merge.
  if (!IsAborting(ctx.Progress)) {
    // Layers read in place of a merged image are merged here, also when they were asked for.
    const bool merge =
        !layers.empty() && (ctx.Bitmap.IsEmpty() || (!p.PSD_HasMergedImage && !p.GetThumbnail()));
    if (!merge) {
      // A single layer lends its transparency to a merged image without any of its own; the merged
      // transparency, where the document has it, already holds the layer's mask, opacity and fill.
      const bool ownAlpha = p.PSD_HasPremultipliedAlpha && ctx.Bitmap.HasAlphaChannel();
      if (layers.size() == 1 && !p.GetThumbnail() && !ctx.Bitmap.IsEmpty() && !ownAlpha)
        ApplyLayerAlpha(*layers[0], ctx.Bitmap);
    } else if (!CompositePsdLayers(layers, p.Width, p.Height, ctx.Bitmap, DecodeThreadCount(ctx.Progress))) {
      SetAborting(ctx.Progress, "not enough memory for the image");
    }
    // Nothing decoded (a depth and colour mode without a pixel layout, no layers) is no image.
    if (ctx.Bitmap.IsEmpty()) SetAborting(ctx.Progress, "the file holds no image data this program can read");
  }
  const auto& g = IEGlobalSettings();
  p.SetDpiRaw(p.DpiX() < 2 ? g.DefaultDpiX : p.DpiX(), p.DpiY() < 2 ? g.DefaultDpiY : p.DpiY());
  return 0;
}

void ParamsBodyPSD(TStream& stream, TIOParams& params, TProgressRec& progress) {
  DecodePsdStream(stream, nullptr, params, nullptr, false, progress);
}

namespace {

TIOFileType ProbePSD(TStream& s) {
  return IsPSDStream(s) ? ioPSD : ioUnknown;
}

}  // namespace

TIEFormatRows PSDFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioPSD, "Photoshop PSD", "PSD;PSB", true, true, ielkOwn, LoadBodyPSD, ParamsBodyPSD, nullptr, nullptr,
       ProbePSD},
  };
  return kRows;
}

}  // namespace lightbox
