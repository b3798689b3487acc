#include "platform/jxr_service.h"

#include <cstring>
#include <memory>
#include <vector>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "platform/service_image.h"
#include "streams/endian.h"
#include "streams/progress.h"

// Last: jxrlib's headers define min and max as macros, which would break the standard headers.
#include <JXRGlue.h>
#undef min
#undef max

namespace lightbox {

namespace {

// The decoder and the memory stream it reads, released in the right order on every path.
class JxrDecoder {
 public:
  JxrDecoder(const uint8_t* data, size_t size) {
    // jxrlib reads through a stream it never writes; the cast only satisfies its signature.
    if (CreateWS_Memory(&stream_, const_cast<uint8_t*>(data), size) != WMP_errSuccess) stream_ = nullptr;
    if (stream_ && PKImageDecode_Create_WMP(&decoder_) != WMP_errSuccess) decoder_ = nullptr;
    if (decoder_ && decoder_->Initialize(decoder_, stream_) != WMP_errSuccess) ok_ = false;
    ok_ = ok_ && decoder_ != nullptr;
  }
  ~JxrDecoder() {
    if (decoder_) decoder_->Release(&decoder_);
    if (stream_) stream_->Close(&stream_);
  }
  JxrDecoder(const JxrDecoder&) = delete;
  JxrDecoder& operator=(const JxrDecoder&) = delete;
  bool Ok() const { return ok_; }
  PKImageDecode* Get() { return decoder_; }

 private:
  WMPStream* stream_ = nullptr;
  PKImageDecode* decoder_ = nullptr;
  bool ok_ = true;
};

struct ConverterDeleter {
  void operator()(PKFormatConverter* c) const { c->Release(&c); }
};

// What the container's first directory must hold before jxrlib may read it. jxrlib decodes whatever it is
// given and pads a short file silently, so the coded image (tags 0xBCC0, 0xBCC1) and the start of its alpha
// plane (0xBCC2) must lie inside the file; the alpha plane's byte count is not checked, as jxrlib's own
// encoder writes the plane's end offset there. And the library, as Debian builds it, aborts the process on
// an assertion instead of failing when the orientation or a descriptive-metadata entry is not what it
// expects: those entries are checked here.
bool ContainerIsSound(const uint8_t* data, size_t size) {
  if (size < 8) return false;
  const uint64_t ifd = LoadLE32(data + 4);
  if (ifd + 2 > size) return false;
  const uint32_t entries = LoadLE16(data + ifd);
  if (entries == 0 || ifd + 2 + uint64_t(entries) * 12 > size) return false;
  auto inside = [&](uint64_t offset, uint64_t count) { return offset <= size && count <= size - offset; };
  uint64_t image = 0, imageBytes = 0, alpha = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint8_t* e = data + ifd + 2 + uint64_t(i) * 12;
    const uint16_t tag = LoadLE16(e), type = LoadLE16(e + 2);
    const uint32_t count = LoadLE32(e + 4), value = LoadLE32(e + 8);
    // Values of more than 4 bytes lie elsewhere in the file.
    const bool dataInside = count <= 4 || inside(value, count);
    switch (tag) {
      case 0xBCC0:
        image = value;
        break;
      case 0xBCC1:
        imageBytes = value;
        break;
      case 0xBCC2:
        alpha = value;
        break;
      case 0xBC02:  // orientation, 0 to 7
        if (count != 1 || value >= 8) return false;
        break;
      case 0x010D:
      case 0x010E:
      case 0x010F:
      case 0x0110:
      case 0x011D:
      case 0x0131:
      case 0x0132:
      case 0x013B:
      case 0x013C:
      case 0x8298:  // text
        if (type != 2 || !dataInside) return false;
        break;
      case 0x4746:
      case 0x4749:  // ratings
        if (type != 3 || count != 1) return false;
        break;
      case 0x0129:  // page number
        if (type != 4 || count != 1) return false;
        break;
      case 0x9C9B:  // caption: bytes of UTF-16 text ending in a zero unit
        if (type != 1 || count < 2 || count % 2 != 0 || !dataInside) return false;
        if (count > 4 ? (data[value + count - 1] | data[value + count - 2]) != 0
                      : (e[8 + count - 1] | e[8 + count - 2]) != 0)
          return false;
        break;
      default:
        break;
    }
  }
  return imageBytes > 0 && inside(image, imageBytes) && alpha < size;
}

bool HasAlpha(PKImageDecode* d) {
  PKPixelInfo info{};
  info.pGUIDPixFmt = &d->guidPixFormat;
  if (PixelFormatLookup(&info, LOOKUP_FORWARD) != WMP_errSuccess) return false;
  return (info.grBit & PK_pixfmtHasAlpha) != 0;
}

bool IsGray16(PKImageDecode* d) {
  return std::memcmp(&d->guidPixFormat, &GUID_PKPixelFormat16bppGray, sizeof(PKPixelFormatGUID)) == 0;
}

// The decode proper, in the child process: convert to 8-bit BGR(A) into the shared rows, or for 16-bit
// grey (which jxrlib has no conversion of) the decoder's own samples. Exit code 0 when decoded, 2 when the
// pixel format has no conversion, 1 for a failure.
struct ChildDecode {
  PKImageDecode* dec;
  I32 w, h;
  bool alpha, gray16;
  uint8_t* out;
  size_t stride;
};

int DecodeInChild(void* context) {
  const auto& c = *static_cast<ChildDecode*>(context);
  PKRect all{0, 0, c.w, c.h};
  if (c.gray16) return c.dec->Copy(c.dec, &all, c.out, U32(c.stride)) == WMP_errSuccess ? 0 : 1;
  PKFormatConverter* raw = nullptr;
  if (PKCodecFactory_CreateFormatConverter(&raw) != WMP_errSuccess || !raw) return 1;
  std::unique_ptr<PKFormatConverter, ConverterDeleter> converter(raw);
  const PKPixelFormatGUID target = c.alpha ? GUID_PKPixelFormat32bppBGRA : GUID_PKPixelFormat24bppBGR;
  if (converter->Initialize(converter.get(), c.dec, nullptr, target) != WMP_errSuccess) return 2;
  PKRect rect{0, 0, c.w, c.h};
  return converter->Copy(converter.get(), &rect, c.out, U32(c.stride)) == WMP_errSuccess ? 0 : 1;
}

}  // namespace

bool IEJxrSignature(const uint8_t* data, size_t size) {
  return size >= 8 && data[0] == 'I' && data[1] == 'I' && data[2] == 0xBC && data[3] <= 1;
}

int32_t IEJxrFrameCount(const uint8_t* data, size_t size) {
  if (!IEJxrSignature(data, size) || !ContainerIsSound(data, size)) return 0;
  JxrDecoder dec(data, size);
  U32 frames = 0;
  if (!dec.Ok() || dec.Get()->GetFrameCount(dec.Get(), &frames) != WMP_errSuccess) return 0;
  return frames > 0x7FFFFFFF ? 0 : int32_t(frames);
}

void IEJxrDecode(const uint8_t* data, size_t size, TIEBitmap* bitmap, TIOParams& params,
                 TProgressRec& progress, bool paramsOnly) {
  if (!IEJxrSignature(data, size)) {
    SetAborting(progress, "not a JPEG XR file");
    return;
  }
  if (!ContainerIsSound(data, size)) {
    SetAborting(progress, "the JPEG XR file is truncated or its header is corrupt");
    return;
  }
  JxrDecoder dec(data, size);
  I32 w = 0, h = 0;
  if (!dec.Ok() || dec.Get()->GetSize(dec.Get(), &w, &h) != WMP_errSuccess) {
    SetAborting(progress, "the JPEG XR header is corrupt");
    return;
  }
  if (params.ImageIndex() != 0) {
    FailMissingFrame(progress, params.ImageIndex(), 1);
    return;
  }
  const bool alpha = HasAlpha(dec.Get());
  const bool gray16 = !alpha && IsGray16(dec.Get());
  SetServiceParams(params, w, h, alpha, gray16, 1);
  Float rx = 0, ry = 0;
  if (dec.Get()->GetResolution(dec.Get(), &rx, &ry) == WMP_errSuccess) params.UpdateDpi(rx, ry);
  if (!CheckServicePixelLimit(w, h, progress) || paramsOnly || !bitmap) return;
  if (alpha) dec.Get()->WMP.wmiSCP.uAlphaMode = 2;  // decode the alpha plane with the image

  const size_t bpp = gray16 ? 2 : alpha ? 4 : 3;
  // jxrlib writes whole macroblocks: room for rows and columns rounded up to 16.
  const size_t stride = ((size_t(w) + 15) / 16 * 16) * bpp;
  SharedPixels pixels(stride * ((size_t(h) + 15) / 16 * 16));
  if (!pixels.Data()) {
    SetAborting(progress, "not enough memory for the image");
    return;
  }
  // jxrlib's entropy decoder reads and writes out of bounds on some corrupt data and aborts on other; no
  // check of ours ahead of it can cover the whole bitstream. So the pixels are decoded in a child process.
  ChildDecode job{dec.Get(), w, h, alpha, gray16, pixels.Data(), stride};
  const IsolatedResult r = RunIsolated(DecodeInChild, &job, 60 * 1000);
  if (r.outcome != IsolatedOutcome::kExited) {
    // A killed or stopped decoder is not damaged data: say what happened to it.
    SetAborting(progress, IsolatedFailureText(r, "the JPEG XR decoder"));
    return;
  }
  if (r.exitCode == 2) {
    SetAborting(progress, "the JPEG XR pixel format cannot be converted to colour");
    return;
  }
  if (r.exitCode != 0) {
    SetAborting(progress, "the JPEG XR data is corrupt");
    return;
  }
  if (!AllocateServiceImage(*bitmap, w, h, alpha, progress)) return;
  if (gray16) {
    // Native-order 16-bit samples to 8 bits, rounded, in place (each row's 8-bit samples end before the
    // 16-bit ones still to be read).
    for (I32 y = 0; y < h; ++y) {
      uint8_t* row = pixels.Data() + size_t(y) * stride;
      for (I32 x = 0; x < w; ++x) {
        uint16_t v;
        std::memcpy(&v, row + 2 * size_t(x), 2);
        row[x] = uint8_t((uint32_t(v) + 128) / 257);
      }
    }
    StoreServiceRows(*bitmap, pixels.Data(), ptrdiff_t(stride), ServicePixels::Gray, progress);
    return;
  }
  StoreServiceRows(*bitmap, pixels.Data(), ptrdiff_t(stride),
                   alpha ? ServicePixels::BGRA : ServicePixels::BGR, progress);
}

}  // namespace lightbox
