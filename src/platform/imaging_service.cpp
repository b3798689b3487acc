/*
 * Recognises from a stream's first bytes which codec of the imaging service reads it, and counts
 * its frames through that codec. The probe and the frame count share Head and CodecFor, and both
 * put the stream position back, so a caller can go on reading from the same place. Only the probe
 * consults the availability setting.
 */
#include "platform/imaging_service.h"

#include <algorithm>
#include <vector>

#include "image/file_types.h"
#include "image/settings.h"
#include "platform/heif_service.h"
#include "platform/jxl_service.h"
#include "platform/jxr_service.h"
#include "platform/service_image.h"
#include "platform/webp_engine.h"
#include "streams/progress.h"
#include "streams/streams.h"

namespace lightbox {

namespace {

// The first bytes of the stream (fewer when it is shorter), the position restored.
std::vector<uint8_t> Head(TStream& s, size_t n) {
  const int64_t at = s.Position();
  std::vector<uint8_t> b(n);
  const int64_t got = s.Read(b.data(), int64_t(n));
  // Cut to what was really read, since CodecFor goes by the length; a failed read gives an empty
  // vector.
  b.resize(size_t(got > 0 ? got : 0));
  s.SetPosition(at);
  return b;
}

// Which of the service's codecs reads data starting with these bytes (0 for none).
TIOFileType CodecFor(const std::vector<uint8_t>& head) {
  if (IEHeifSignature(head.data(), head.size())) return ioHEIF;
  if (IEJxlSignature(head.data(), head.size())) return ioOtherWIC;
  if (IEJxrSignature(head.data(), head.size())) return ioHDP;
  if (head.size() >= 12 && std::equal(head.begin(), head.begin() + 4, "RIFF") &&
      std::equal(head.begin() + 8, head.begin() + 12, "WEBP"))
    return ioWEBP;
  return ioUnknown;
}

}  // namespace

int32_t IEImagingServiceCodecCount() {
  static const int32_t count = 3;  // HEIF, JPEG XR, JPEG XL
  return count;
}

bool IEImagingServiceAvailable() {
  // A negative setting leaves the choice to the codec count; 0 forces no and a positive value
  // forces yes.
  int8_t forced = IEGlobalSettings().ImagingServiceState;
  if (forced >= 0) return forced != 0;
  return IEImagingServiceCodecCount() > 0;
}

bool IEImagingServiceProbe(TStream& stream, TIOFileType fileType) {
  // Without the ioUnknown test, an unrecognised stream would match a request for ioUnknown.
  if (!IEImagingServiceAvailable() || fileType == ioUnknown) return false;
  return CodecFor(Head(stream, 4096)) == fileType;
}

int32_t IEImagingServiceFrameCount(TStream& stream) {
  const TIOFileType codec = CodecFor(Head(stream, 4096));
  // Decided from the head alone, so a stream of another format is not read whole.
  if (codec == ioUnknown) return 0;
  const int64_t at = stream.Position();
  std::vector<uint8_t> data;
  bool aborting = false;
  TProgressRec rec;
  rec.Aborting = &aborting;
  const bool read = ReadServiceInput(stream, data, rec);
  // Restored before the result is tested, so a failed read leaves the position unchanged too.
  stream.SetPosition(at);
  if (!read) return 0;
  switch (codec) {
    case ioHEIF:
      return IEHeifImageCount(data.data(), data.size());
    case ioOtherWIC:
      return IEJxlFrameCount(data.data(), data.size());
    case ioHDP:
      return IEJxrFrameCount(data.data(), data.size());
    case ioWEBP:
      return IEWebPFrameCount(data.data(), data.size());
    default:
      return 0;
  }
}

}  // namespace lightbox
