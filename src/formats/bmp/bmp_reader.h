// Readers of device-independent bitmaps: BMP files, and the images inside icon and cursor files.
#pragma once

#include <cstdint>
#include <memory>

#include "image/iebitmap.h"
#include "image/iemask.h"
#include "image/ioparams.h"
#include "streams/load_context.h"
#include "streams/progress.h"
#include "streams/streams.h"

namespace lightbox {

// How ReadBMPStream reads; the defaults are those of a BMP file load.
struct TBMPReadOptions {
  int64_t BlockSize = 0;      // bytes the bitmap occupies from the stream's position (0 or less: unknown)
  bool ParamsOnly = false;    // fill IOParams only; the bitmap may be null
  bool NoFileHeader = false;  // the data starts with the info header (as it does with IOParams.IsResource)
  bool IgnoreAlpha = false;   // transparency in 32-bit data is not returned in AlphaMask
};

// Decodes one BMP from the stream's position. Transparency found in 32-bit data comes back in AlphaMask
// (owned by the caller). Bad data sets Progress.Aborting with a reason; nothing is raised for it.
void ReadBMPStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                   std::unique_ptr<TIEMask>& AlphaMask, const TBMPReadOptions& Options = {});

// What the icon reader does with a 256-pixel, 32-bit image whose content sits in one corner.
enum class TIconCornerImages { Keep, Refuse, Crop };

// How ReadICOStream and ReadCURStream read; the defaults are those of a file load.
struct TIconReadOptions {
  bool ParamsOnly = false;   // fill IOParams only; the bitmap may be null
  bool IgnoreAlpha = false;  // the AND mask and 32-bit alpha are not returned in AlphaMask
  TIconCornerImages CornerImages = TIconCornerImages::Keep;  // icons only
};

// Decodes the image ICO_ImageIndex of an icon file (or an icon resource when IOParams.IsResource).
void ReadICOStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                   std::unique_ptr<TIEMask>& AlphaMask, const TIconReadOptions& Options = {});

// Decodes the image CUR_ImageIndex of a cursor file (or a cursor resource when IOParams.IsResource).
void ReadCURStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                   std::unique_ptr<TIEMask>& AlphaMask, const TIconReadOptions& Options = {});

// Load and params-only bodies, as the dispatch table calls them.
int LoadBodyBMP(TIELoadContext& ctx);
void ParamsBodyBMP(TStream& stream, TIOParams& params, TProgressRec& progress);
int LoadBodyICO(TIELoadContext& ctx);
void ParamsBodyICO(TStream& stream, TIOParams& params, TProgressRec& progress);
int LoadBodyCUR(TIELoadContext& ctx);
void ParamsBodyCUR(TStream& stream, TIOParams& params, TProgressRec& progress);

}  // namespace lightbox
