// The PSD / PSB reader: merged image, image resources and layers, and the layer merge used when a file
// carries no merged image.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "streams/load_context.h"
#include "streams/progress.h"
#include "streams/streams.h"

namespace lightbox {

// Blend operations a layer can carry (named after the layer keys they come from).
enum TIERenderOperation : uint8_t {
  ielNormal,
  ielSub,
  ielDiv,
  ielMul,
  ielMAX,
  ielMIN,
  ielScreen,
  ielExclusion,
  ielOverlay,
  ielColor,
  ielHardLight,
  ielXFader,
  ielColorEdge,
  ielColorBurn,
  ielGlow,
  ielEat,
  ielStamp,
  ielHue,
  ielSaturation,
  ielLuminosity,
};

// The 4-character blend-mode key of a layer record; unknown keys blend normally.
TIERenderOperation PsdBlendOperation(const char key[4]);

// One layer as read from the file. A mask layer (IsMask) follows the layer it masks.
struct TIEImageLayer {
  int32_t PosX = 0, PosY = 0;
  TIERenderOperation Operation = ielNormal;
  double Opacity = 1.0;
  std::string Name;
  bool Visible = true;
  bool IsMask = false;
  uint8_t MaskDefault = 255;  // mask value outside the mask's rectangle
  TIEBitmap Bitmap;
};

using TIELayerList = std::vector<std::unique_ptr<TIEImageLayer>>;

// Reads the document at the stream's position. Bitmap receives the merged image (nullptr: parameters only);
// Layers receives the layers read (nullptr: none). Bad data sets Progress' Aborting flag.
void DecodePsdStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TIELayerList* Layers,
                     bool LoadLayers, TProgressRec& Progress);

// Merges the visible layers (blend operation, opacity, masks) onto a transparent canvas of Width x Height
// into Bitmap (ie24RGB with an alpha channel, dropped when every pixel is opaque), rows on up to Threads
// threads (the same pixels as one). False when the canvas cannot be allocated.
bool CompositePsdLayers(const TIELayerList& Layers, int32_t Width, int32_t Height, TIEBitmap& Bitmap,
                        int32_t Threads = 1);

// Gives Bitmap the alpha of Layer placed at its position (0 outside the layer).
void ApplyLayerAlpha(const TIEImageLayer& Layer, TIEBitmap& Bitmap);

// Load and params-only bodies, as the dispatch table calls them.
int LoadBodyPSD(TIELoadContext& ctx);
void ParamsBodyPSD(TStream& stream, TIOParams& params, TProgressRec& progress);

}  // namespace lightbox
