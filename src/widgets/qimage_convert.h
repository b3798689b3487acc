// The one conversion from a TIEBitmap to a QImage, used by the viewer and the strip's thumbnails.
#pragma once

#include <QImage>

namespace lightbox {

class TIEBitmap;

// Every pixel format goes through TIEBitmap::RowToRGB; transparency comes from the alpha channel, or from the
// fourth byte of ie32RGB pixels stored as RGBA. The result is Format_ARGB32 when the bitmap has transparency,
// else Format_RGB32; a null image for an empty bitmap or when memory runs out.
// With minWidth/minHeight above 0, the image is reduced by a whole step as long as the result stays at least
// that large (thumbnails and zoomed-out views of big images); each pixel is the mean of its step x step block
// (alpha-weighted), so fine detail keeps its tone instead of aliasing.
QImage IEBitmapToQImage(const TIEBitmap& bitmap, int minWidth = 0, int minHeight = 0);

// Half the size (rounded up), each pixel the mean of its 2x2 block; the result is Format_RGB32 for an opaque
// image, else Format_ARGB32_Premultiplied (so averaging weighs colours by their alpha). Steps of a zoomed-out
// view's reduction chain.
QImage HalveQImage(const QImage& image);

// The other way, for pictures made by the platform (placeholder icons): ie24RGB plus an alpha channel when
// the image has one. False when the image is null or too big.
bool QImageToIEBitmap(const QImage& image, TIEBitmap& target);

}  // namespace lightbox
