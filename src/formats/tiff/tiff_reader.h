// The TIFF reader's entry point, also used over EXIF blocks found in other formats.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "image/iebitmap.h"
#include "image/iemask.h"
#include "image/ioparams.h"
#include "metadata/tiff_ifd_reader.h"
#include "streams/load_context.h"
#include "streams/load_limits.h"
#include "streams/progress.h"
#include "streams/streams.h"

namespace lightbox {

// How ReadTIFFStream reads; the defaults are those of a TIFF file load.
struct TTIFFReadOptions {
  bool ParamsOnly = false;     // fill IOParams only; the bitmap may be null
  bool TranslateBase = false;  // offsets count from the stream's current position, not from its start
  bool IgnoreAlpha = false;    // extra samples are not read as alpha
  bool IsExifThumb = false;    // an EXIF thumbnail: a missing size is allowed, one over 1024 refused
  bool IsEXIFData = false;     // an EXIF block: its first directory stands for the EXIF directory too
  const TTIFFHeader* ProvidedHeader = nullptr;  // taken in place of the stream's header
  // The name the load goes by (a web address, say) when the stream is not a file of its own: the pages of
  // one name share the allowance for data the file cannot fill. Empty: the stream stands alone.
  std::string_view LoadName = {};
};

// Reads page IOParams.TIFF_ImageIndex into Bitmap (may be null with ParamsOnly). numi receives the page
// count. Failures set Progress.Aborting with a reason.
void ReadTIFFStream(TIEBitmap* Bitmap, TStream& Stream, int32_t& numi, TIOParams& IOParams,
                    TProgressRec& Progress, std::unique_ptr<TIEMask>& AlphaMask,
                    const TTIFFReadOptions& Options = {});

// The TIFF structure of an EXIF block (from the stream's start) read into Params' EXIF group, its thumbnail
// (the second page, else the first) into Params.EXIF_Bitmap; the dispatch hands it to JPEG's EXIF reader.
void ReadExifTIFF(TStream& Tiff, TIOParams& Params, const TIELoadLimits* Limits);

// Load and params-only bodies, as the dispatch table calls them.
int LoadBodyTIFF(TIELoadContext& ctx);
void ParamsBodyTIFF(TStream& stream, TIOParams& params, TProgressRec& progress);

}  // namespace lightbox
