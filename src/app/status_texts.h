// The texts of the status bar and the thumbnail captions, built from an entry's parameters.
#pragma once

#include <QString>

namespace lightbox {

class TIOParams;

// "640 x 480".
QString SizeLabel(const TIOParams& params);
// "RGBA32-Bit" for 32 bits per pixel, "RGB<n>-Bit" for every other bit count.
QString BitDepthLabel(const TIOParams& params);
QString BitDepthLabel(int bitsPerSample, int samplesPerPixel);
// The folder of a path without a trailing separator ("/" for a file at the root).
QString FolderOf(const QString& path);
// The file-name part of a path, frame suffix included when the name has one.
QString FileNamePart(const QString& path);
// "Images: 3" / "Frames: 3".
QString CountText(bool frames, int count);
// "Image: 2" / "Frame: 2" for a 1-based position.
QString PositionText(bool frame, int position);

}  // namespace lightbox
