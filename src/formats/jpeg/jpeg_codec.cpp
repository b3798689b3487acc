// TIENativeJPEG: the codec interface over the linked libjpeg.
//
// The library reports fatal errors through its error exit, which must not return. It jumps back (longjmp)
// to the setjmp of the wrapper that called into the library; the frames it skips are the library's own and a
// lambda holding no objects with destructors, so nothing is leaked. The wrapper then throws from ordinary
// C++ code. Exceptions are never thrown through the library's C frames: the stream callbacks catch them,
// park them, and stop the library through the error exit.
#include "formats/jpeg/jpeg_codec.h"

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <exception>
#include <vector>

#include "streams/streams.h"

namespace lightbox {
namespace {

constexpr size_t kSourceBufferSize = 65536;

struct ErrorMgr {
  jpeg_error_mgr pub;  // first member: the library sees only this
  bool* aborting;
  int32_t failCode;
  int32_t lastWarningCode;
  jmp_buf jump;
};

struct SourceState {
  TStream* stream = nullptr;
  bool startOfFile = true;
  bool* aborting = nullptr;
  std::vector<uint8_t> buffer;  // allocated once per decoder, kept across streams
  std::exception_ptr pending;   // a stream error waiting to be rethrown outside the library
};

struct SourceMgr {
  jpeg_source_mgr pub;  // first member
  SourceState* state;
};

void ErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
  // Finishing a partly read image is allowed: the caller stopped early on purpose.
  if (err->pub.msg_code == JERR_TOO_LITTLE_DATA) return;
  if (err->aborting) *err->aborting = true;
  err->failCode = err->pub.msg_code;
  longjmp(err->jump, 1);
}

void EmitMessage(j_common_ptr cinfo, int msgLevel) {
  auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
  if (msgLevel == -1) {
    ++err->pub.num_warnings;
    err->lastWarningCode = err->pub.msg_code;
  }
}

void OutputMessage(j_common_ptr) {}
void FormatMessage(j_common_ptr, char* buffer) {
  buffer[0] = 0;
}

void ResetErrorMgr(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
  err->pub.num_warnings = 0;
  err->pub.msg_code = 0;
  err->lastWarningCode = 0;
}

void InitSource(j_decompress_ptr cinfo) {
  reinterpret_cast<SourceMgr*>(cinfo->src)->state->startOfFile = true;
}

// Reads one block; -1 when the stream raised (the error is parked in the state).
int64_t ReadBlock(SourceState& s) {
  try {
    return s.stream ? s.stream->Read(s.buffer.data(), int64_t(s.buffer.size())) : 0;
  } catch (...) {
    s.pending = std::current_exception();
    return -1;
  }
}

boolean FillInputBuffer(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<SourceMgr*>(cinfo->src);
  SourceState& s = *src->state;
  int64_t got = ReadBlock(s);
  if (got < 0) ERREXIT(cinfo, JERR_FILE_READ);
  if (got == 0) {
    // Nothing at all where a datastream should start: the load fails. Later, a missing tail is completed
    // by the library's premature-end rule.
    if (s.startOfFile && s.aborting) *s.aborting = true;
    s.buffer[0] = 0xFF;
    s.buffer[1] = JPEG_EOI;
    got = 2;
  }
  s.startOfFile = false;
  src->pub.next_input_byte = s.buffer.data();
  src->pub.bytes_in_buffer = size_t(got);
  return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long numBytes) {
  if (numBytes <= 0) return;
  jpeg_source_mgr* src = cinfo->src;
  while (numBytes > long(src->bytes_in_buffer)) {
    numBytes -= long(src->bytes_in_buffer);
    FillInputBuffer(cinfo);
  }
  src->next_input_byte += numBytes;
  src->bytes_in_buffer -= size_t(numBytes);
}

void TermSource(j_decompress_ptr) {}

void ProgressMonitor(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->progressive_mode && d->input_scan_number > kJpegMaxScans) ERREXIT1(cinfo, JERR_BAD_SCAN_SCRIPT, 0);
}

J_COLOR_SPACE ToLibrary(TIEJpegColorSpace cs) {
  switch (cs) {
    case iejcsGrayscale:
      return JCS_GRAYSCALE;
    case iejcsRGB:
      return JCS_RGB;
    case iejcsYCbCr:
      return JCS_YCbCr;
    case iejcsCMYK:
      return JCS_CMYK;
    case iejcsYCCK:
      return JCS_YCCK;
    case iejcsBGR:
      return JCS_EXT_BGR;
    default:
      return JCS_UNKNOWN;
  }
}

TIEJpegColorSpace FromLibrary(J_COLOR_SPACE cs) {
  switch (cs) {
    case JCS_GRAYSCALE:
      return iejcsGrayscale;
    case JCS_RGB:
      return iejcsRGB;
    case JCS_YCbCr:
      return iejcsYCbCr;
    case JCS_CMYK:
      return iejcsCMYK;
    case JCS_YCCK:
      return iejcsYCCK;
    case JCS_EXT_BGR:
      return iejcsBGR;
    default:
      return iejcsUnknown;
  }
}

class TIENativeJPEG final : public TIEGenericJPEG {
 public:
  ~TIENativeJPEG() override {
    Decomp_DestroyDecompress();
    Decomp_CleanupReadStream();
    FreeErrorManager();
    Decomp_FreeDecompStruct();
  }

  void Decomp_AllocDecompStruct() override { dinfo = std::make_unique<jpeg_decompress_struct>(); }
  void Decomp_FreeDecompStruct() override { dinfo.reset(); }

  void CreateErrorManager(bool* aborting) override {
    jerr = std::make_unique<ErrorMgr>();
    jpeg_std_error(&jerr->pub);
    jerr->pub.error_exit = ErrorExit;
    jerr->pub.emit_message = EmitMessage;
    jerr->pub.output_message = OutputMessage;
    jerr->pub.format_message = FormatMessage;
    jerr->pub.reset_error_mgr = ResetErrorMgr;
    jerr->aborting = aborting;
    jerr->failCode = 0;
    jerr->lastWarningCode = 0;
  }
  void FreeErrorManager() override { jerr.reset(); }
  void Decomp_SetErrorManager() override { dinfo->err = &jerr->pub; }
  void DisableAbortings() override {
    jerr->aborting = nullptr;
    if (source) source->aborting = nullptr;
  }
  int32_t GetNumWarnings() override { return jerr ? int32_t(jerr->pub.num_warnings) : 0; }
  // The code of the last warning (trace messages, which the library also files as message codes, are not
  // what callers ask about).
  int32_t GetErrMsgCode() override { return jerr ? jerr->lastWarningCode : 0; }

  void Decomp_CreateDecompress(int64_t limit) override {
    Call([&] { jpeg_CreateDecompress(dinfo.get(), JPEG_LIB_VERSION, sizeof(jpeg_decompress_struct)); });
    created = true;
    // Multi-scan images keep every coefficient while they decode, before any bitmap is allocated: bound the
    // library's memory by the pixel limit (about 6 bytes per pixel at most, plus room for tables and rows).
    dinfo->mem->max_memory_to_use =
        long(std::clamp<int64_t>(limit, 0, INT64_MAX / 16) * 8 + (int64_t(64) << 20));
    progress.progress_monitor = ProgressMonitor;
    dinfo->progress = &progress;
  }
  void Decomp_DestroyDecompress() override {
    if (created) jpeg_destroy_decompress(dinfo.get());
    created = false;
  }

  void Decomp_SetupReadStream(TStream& stream, bool* aborting) override {
    if (!source) {
      source = std::make_unique<SourceState>();
      source->buffer.resize(kSourceBufferSize);
      srcMgr = std::make_unique<SourceMgr>();
      srcMgr->pub.init_source = InitSource;
      srcMgr->pub.fill_input_buffer = FillInputBuffer;
      srcMgr->pub.skip_input_data = SkipInputData;
      srcMgr->pub.resync_to_restart = jpeg_resync_to_restart;
      srcMgr->pub.term_source = TermSource;
      srcMgr->state = source.get();
    }
    // A decoder that is reused, or that just read a tables-only stream, goes back to its start state; the
    // library keeps the tables it has seen.
    if (created) jpeg_abort_decompress(dinfo.get());
    source->stream = &stream;
    source->aborting = aborting;
    source->pending = nullptr;
    if (jerr) jerr->aborting = aborting;
    srcMgr->pub.next_input_byte = nullptr;
    srcMgr->pub.bytes_in_buffer = 0;
    dinfo->src = &srcMgr->pub;
  }
  void Decomp_CleanupReadStream() override {
    if (dinfo) dinfo->src = nullptr;
    srcMgr.reset();
    source.reset();
  }

  int32_t Decomp_ReadHeader(bool requireImage) override {
    int r = 0;
    Call([&] { r = jpeg_read_header(dinfo.get(), requireImage ? TRUE : FALSE); });
    return r;
  }
  void Decomp_SaveMarkers(int32_t markerCode, uint32_t lengthLimit) override {
    Call([&] { jpeg_save_markers(dinfo.get(), markerCode, lengthLimit); });
  }
  bool Decomp_StartDecompress() override {
    boolean r = FALSE;
    Call([&] { r = jpeg_start_decompress(dinfo.get()); });
    return r != FALSE;
  }
  int32_t Decomp_GetOutputWidth() override { return int32_t(dinfo->output_width); }
  int32_t Decomp_GetOutputHeight() override { return int32_t(dinfo->output_height); }
  int32_t Decomp_GetOutputComponents() override { return dinfo->output_components; }
  int32_t Decomp_GetOutputScanline() override { return int32_t(dinfo->output_scanline); }
  int32_t Decomp_ReadScanlines(uint8_t** scanlines, int32_t maxLines) override {
    JDIMENSION r = 0;
    Call([&] { r = jpeg_read_scanlines(dinfo.get(), scanlines, JDIMENSION(maxLines)); });
    return int32_t(r);
  }
  bool Decomp_FinishDecompress() override {
    boolean r = FALSE;
    Call([&] { r = jpeg_finish_decompress(dinfo.get()); });
    return r != FALSE;
  }
  void Decomp_SetOutColorSpace(TIEJpegColorSpace cs) override { dinfo->out_color_space = ToLibrary(cs); }
  TIEJpegColorSpace Decomp_GetOutColorSpace() override { return FromLibrary(dinfo->out_color_space); }
  TIEJpegColorSpace Decomp_GetJpegColorSpace() override { return FromLibrary(dinfo->jpeg_color_space); }
  void Decomp_SetDCTMethod(int32_t method) override {
    dinfo->dct_method = method == 1 ? JDCT_IFAST : method == 2 ? JDCT_FLOAT : JDCT_ISLOW;
  }
  int32_t Decomp_GetDensityUnit() override { return dinfo->density_unit; }
  int32_t Decomp_GetXDensity() override { return dinfo->X_density; }
  int32_t Decomp_GetYDensity() override { return dinfo->Y_density; }
  bool Decomp_GetProgressiveMode() override { return dinfo->progressive_mode != FALSE; }
  int32_t Decomp_GetImageWidth() override { return int32_t(dinfo->image_width); }
  int32_t Decomp_GetImageHeight() override { return int32_t(dinfo->image_height); }
  void Decomp_SetScale(int32_t num, int32_t den) override {
    dinfo->scale_num = unsigned(num);
    dinfo->scale_denom = unsigned(den);
  }
  void Decomp_GetMarkerList() override { markers = dinfo->marker_list; }
  int32_t GetMarkerID() override { return markers ? markers->marker : 0; }
  const uint8_t* GetMarkerData() override { return markers ? markers->data : nullptr; }
  int32_t GetMarkerLength() override { return markers ? int32_t(markers->data_length) : 0; }
  void GetMarkerNext() override {
    if (markers) markers = markers->next;
  }
  bool HasMarkers() override { return markers != nullptr; }
  int64_t Decomp_GetCodedBlocks() override {
    int64_t blocks = 0;
    for (int i = 0; i < dinfo->num_components && dinfo->comp_info; ++i)
      blocks += int64_t(dinfo->comp_info[i].width_in_blocks) * dinfo->comp_info[i].height_in_blocks;
    return blocks;
  }
  bool Decomp_GetArithmeticCoding() override { return dinfo->arith_code != FALSE; }

 private:
  // Runs one library call; false when the library left through its error exit.
  template <class F>
  __attribute__((noinline)) bool Run(F& f) {
    if (setjmp(jerr->jump)) return false;
    f();
    return true;
  }
  template <class F>
  void Call(F&& f) {
    if (Run(f)) return;
    if (source && source->pending) {
      std::exception_ptr e = source->pending;
      source->pending = nullptr;
      std::rethrow_exception(e);
    }
    throw EIEJpegException(Message(jerr->failCode), Reason(jerr->failCode));
  }
  static std::string Message(int32_t code) {
    char text[64];
    if (code == JERR_SOF_UNSUPPORTED)
      std::snprintf(text, sizeof text, "%s (#%d)", "Unsupported JPEG process", code + 1);
    else
      std::snprintf(text, sizeof text, "JPEG Corrupted (#%d)", code + 1);
    return text;
  }

  static std::string Reason(int32_t code) {
    switch (code) {
      case JERR_BAD_PRECISION:
        return "12-bit JPEG is not supported";
      case JERR_SOF_UNSUPPORTED:
        return "this JPEG coding process is not supported";
      case JERR_OUT_OF_MEMORY:
        return "not enough memory for the image";
      default:
        return "damaged JPEG data";
    }
  }

  std::unique_ptr<jpeg_decompress_struct> dinfo;
  std::unique_ptr<ErrorMgr> jerr;
  jpeg_saved_marker_ptr markers = nullptr;
  jpeg_progress_mgr progress{};
  std::unique_ptr<SourceState> source;
  std::unique_ptr<SourceMgr> srcMgr;
  bool created = false;
};

}  // namespace

std::string JpegWarningText(int32_t code) {
  switch (code) {
    case JWRN_JPEG_EOF:
      return "the JPEG data ends early: the rest of the picture is grey";
    case JWRN_HIT_MARKER:
    case JWRN_MUST_RESYNC:
    case JWRN_HUFF_BAD_CODE:
      return "damaged JPEG data: part of the picture may be wrong";
    default:
      return {};
  }
}

std::unique_ptr<TIEGenericJPEG> TIENativeJPEGAccess::CreateObj() {
  return std::make_unique<TIENativeJPEG>();
}

}  // namespace lightbox
