// Deflated explicit VR little endian: everything after the meta group is one raw deflate stream. It is
// inflated into memory as far as the walk and the requested frame need: the elements first (up to an
// allowance), the pixel data up to the end of the frame being decoded, never beyond the pixel limit.
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "formats/dicom/dicom_context.h"
#include "image/settings.h"
#include "streams/endian.h"

namespace lightbox::dicom {

bool PeekMetaGroup(Context& c) {
  const int64_t at = c.s.Position();
  uint8_t b[2] = {0, 0};
  const bool got = c.s.Read(b, 2) == 2;
  c.s.SetPosition(at);
  return got && LoadLE16(b) == 0x0002;
}

struct Inflater::State {
  z_stream z{};
  bool open = false;
  ~State() {
    if (open) inflateEnd(&z);
  }
};

Inflater::Inflater(TStream& source, int64_t pixelLimit)
    : source_(source), pixelLimit_(pixelLimit), state_(std::make_unique<State>()), in_(65536) {
  ok_ = inflateInit2(&state_->z, -MAX_WBITS) == Z_OK;
  state_->open = ok_;
}

Inflater::~Inflater() = default;

bool Inflater::FillTo(int64_t upTo) {
  // The largest image the pixel limit lets through, at up to 4 bytes a pixel, plus the elements.
  const int64_t cap = std::min(pixelLimit_, (INT64_MAX - kElementAllowance) / 4) * 4 + kElementAllowance;
  upTo = std::min(upTo, cap);
  std::vector<uint8_t>& data = out_.Data();
  z_stream& z = state_->z;
  while (ok_ && !done_ && int64_t(data.size()) < upTo) {
    if (z.avail_in == 0) {
      const int64_t got = source_.Read(in_.data(), int64_t(in_.size()));
      if (got <= 0) {
        done_ = true;  // a stream cut short: keep what it gave
        break;
      }
      z.next_in = in_.data();
      z.avail_in = uInt(got);
    }
    const size_t used = data.size();
    const size_t room = size_t(std::min<int64_t>(upTo - int64_t(used), 1 << 24));
    data.resize(used + room);
    z.next_out = data.data() + used;
    z.avail_out = uInt(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    data.resize(used + (room - z.avail_out));
    if (rc == Z_STREAM_END) done_ = true;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      // Keep the elements before the damage; nothing at all is no deflate data.
      ok_ = !data.empty();
      done_ = true;
    }
  }
  return ok_;
}

}  // namespace lightbox::dicom
