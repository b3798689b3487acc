// 12-bit DCT JPEG through GDCM's 12-bit IJG build (its symbols carry a gdcmjpeg12_ prefix, so it lives
// beside the 8-bit libjpeg the JPEG reader links).
//
// The library's error exit must not return: it jumps back to the setjmp in Run, which is entered with
// only plain data on its frame (the session and its buffers belong to the caller), so the jump skips no
// destructors. The source is a memory span; when the library asks for more data than there is, the
// source feeds an end-of-image marker. The library warns when it needs bits that a marker cuts off (the data
// ended early, or a marker sits in the middle of it); that warning fails the decode, keeping the rows before
// it. Other warnings are tolerated as the 8-bit reader tolerates them.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/ljpeg/ljpeg.h"
#include "formats/ljpeg/ljpeg_markers.h"

extern "C" {
#include "gdcmjpeg/12/jerror.h"
#include "gdcmjpeg/12/jpeglib.h"
}

namespace lightbox {
namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  const int32_t* rows;  // rows delivered so far
  int32_t rowsAtGap;    // rows delivered when entropy data first ran out (-1: never)
};

struct SourceManager {
  jpeg_source_mgr pub;
};

const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

extern "C" {
void ErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  err->pub.format_message(cinfo, err->message);
  std::longjmp(err->jump, 1);
}
void OutputMessage(j_common_ptr) {}
void EmitMessage(j_common_ptr cinfo, int level) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (level >= 0) return;
  ++err->pub.num_warnings;
  if (err->pub.msg_code == JWRN_HIT_MARKER && err->rowsAtGap < 0) err->rowsAtGap = *err->rows;
}
void InitSource(j_decompress_ptr) {}
boolean FillInputBuffer(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<SourceManager*>(cinfo->src);
  src->pub.next_input_byte = kEndOfImage;
  src->pub.bytes_in_buffer = 2;
  return TRUE;
}
void SkipInputData(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<SourceManager*>(cinfo->src);
  if (count <= 0) return;
  if (size_t(count) > src->pub.bytes_in_buffer) {
    FillInputBuffer(cinfo);
    return;
  }
  src->pub.next_input_byte += count;
  src->pub.bytes_in_buffer -= size_t(count);
}
void TermSource(j_decompress_ptr) {}
}

struct Session {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  SourceManager src;
  std::vector<JSAMPLE> row;  // one output row, sized before the decode starts
  int32_t rows = 0;
  bool created = false;
};

// Everything that calls into the library; false when it raised an error (its message is in s.err).
bool Run(Session& s, const JpegFrameInfo& info, const JpegSampleOutput& out, bool keepColorSpace) {
  if (setjmp(s.err.jump)) return false;
  jpeg_create_decompress(&s.cinfo);
  s.created = true;
  s.cinfo.src = &s.src.pub;
  jpeg_read_header(&s.cinfo, TRUE);
  if (keepColorSpace) s.cinfo.out_color_space = s.cinfo.jpeg_color_space;
  s.cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&s.cinfo);
  if (int32_t(s.cinfo.output_width) != info.Width || int32_t(s.cinfo.output_height) != info.Height ||
      s.cinfo.output_components != info.Components) {
    std::strcpy(s.err.message, "the JPEG library's output does not match the frame header");
    return false;
  }
  const size_t n = size_t(info.Width) * size_t(info.Components);
  while (s.cinfo.output_scanline < s.cinfo.output_height) {
    JSAMPROW rowPtr = s.row.data();
    if (jpeg_read_scanlines(&s.cinfo, &rowPtr, 1) != 1) break;
    uint16_t* dst = out.Samples + size_t(s.rows) * out.RowStride;
    for (size_t i = 0; i < n; ++i) dst[i] = uint16_t(s.row[i]);
    ++s.rows;
  }
  if (s.err.rowsAtGap >= 0) {
    std::strcpy(s.err.message, "the 12-bit JPEG data ends early or is corrupt");
    return false;
  }
  jpeg_finish_decompress(&s.cinfo);
  return s.rows == info.Height && s.err.rowsAtGap < 0;
}

}  // namespace

bool DecodeJpeg12(std::span<const uint8_t> data, const JpegSampleOutput& out, std::string& reason,
                  const TIELoadLimits& limits, int32_t* rowsDone, bool keepColorSpace) {
  if (rowsDone) *rowsDone = 0;
  JpegFrameInfo info;
  if (!ReadJpegFrameInfo(data, info, reason, limits)) return false;
  if (info.Lossless() || info.Precision != 12) {
    reason = "the JPEG stream is not 12-bit DCT data";
    return false;
  }
  if (!ljpeg::CheckOutput(info, out, reason)) return false;

  auto s = std::make_unique<Session>();
  std::memset(&s->cinfo, 0, sizeof(s->cinfo));
  s->cinfo.err = jpeg_std_error(&s->err.pub);
  s->err.pub.error_exit = ErrorExit;
  s->err.pub.output_message = OutputMessage;
  s->err.pub.emit_message = EmitMessage;
  s->err.message[0] = 0;
  s->err.rows = &s->rows;
  s->err.rowsAtGap = -1;
  s->src.pub.init_source = InitSource;
  s->src.pub.fill_input_buffer = FillInputBuffer;
  s->src.pub.skip_input_data = SkipInputData;
  s->src.pub.resync_to_restart = jpeg_resync_to_restart;
  s->src.pub.term_source = TermSource;
  s->src.pub.next_input_byte = data.data();
  s->src.pub.bytes_in_buffer = data.size();
  s->row.resize(size_t(info.Width) * size_t(info.Components));

  const bool ok = Run(*s, info, out, keepColorSpace);
  if (s->created) jpeg_destroy_decompress(&s->cinfo);
  // Rows after the gap came from filler; the library decodes one row group (up to 16 rows) ahead of the
  // rows it delivers, so those before the gap are only trusted up to a row group earlier.
  int32_t rows = s->rows;
  if (s->err.rowsAtGap >= 0) rows = std::max(0, s->err.rowsAtGap - 16);
  if (!ok) {
    reason = s->err.message[0] ? s->err.message : "the 12-bit JPEG data could not be decoded";
    ljpeg::ClearRows(info, out, rows);
  }
  if (rowsDone) *rowsDone = ok ? info.Height : rows;
  return ok;
}

}  // namespace lightbox
