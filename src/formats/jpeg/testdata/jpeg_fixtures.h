// Small JPEG datastreams made with libjpeg's compressor, and reference decodes with its decompressor, for the
// reader's tests (header only: not part of the library).
#pragma once

// clang-format off
// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace lightbox::testing {

struct JpegFixture {
  int w = 16, h = 16;
  J_COLOR_SPACE in = JCS_RGB;  // samples given: RGB (3), gray (1) or CMYK (4)
  J_COLOR_SPACE coded = JCS_YCbCr;
  bool progressive = false;
  bool arithmetic = false;
  bool jfif = true;
  int densityUnit = 1, xDensity = 72, yDensity = 72;
  bool adobe = false;
  int quality = 90;
  bool fullChroma = false;                                         // no chroma subsampling
  int seed = 0;                                                    // varies the picture
  std::vector<std::pair<int, std::vector<uint8_t>>> markers = {};  // written after the JFIF/Adobe headers
  bool tablesOnly = false;                                         // write the tables only, no image
  bool abbreviated = false;                                        // write the image without its tables
};

inline int Components(J_COLOR_SPACE cs) {
  return cs == JCS_GRAYSCALE ? 1 : cs == JCS_CMYK || cs == JCS_YCCK ? 4 : 3;
}

// A pattern with detail in every channel, so that wrong channel orders and offsets show.
inline std::vector<uint8_t> Pattern(int w, int h, int comps, int seed = 0) {
  std::vector<uint8_t> v(size_t(w) * h * comps);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < comps; ++c)
        v[(size_t(y) * w + x) * comps + c] =
            uint8_t((x * (37 + 11 * c + seed) + y * (17 + 29 * c) + c * 60 + seed * 31) & 0xFF);
  return v;
}

struct FixtureError {
  jpeg_error_mgr pub;
  jmp_buf jump;
};
inline void FixtureErrorExit(j_common_ptr c) {
  longjmp(reinterpret_cast<FixtureError*>(c->err)->jump, 1);
}
inline void FixtureSilent(j_common_ptr, int) {}

inline std::vector<uint8_t> MakeJpeg(const JpegFixture& s) {
  const std::vector<uint8_t> pixels = Pattern(s.w, s.h, Components(s.in), s.seed);
  jpeg_compress_struct c{};
  FixtureError err{};
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = FixtureErrorExit;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(out);
    throw std::runtime_error("fixture compression failed");
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = JDIMENSION(s.w);
  c.image_height = JDIMENSION(s.h);
  c.input_components = Components(s.in);
  c.in_color_space = s.in;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, s.coded);
  jpeg_set_quality(&c, s.quality, TRUE);
  if (s.fullChroma) c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
  if (s.progressive) jpeg_simple_progression(&c);
  c.arith_code = s.arithmetic ? TRUE : FALSE;
  if (!s.jfif) c.write_JFIF_header = FALSE;  // jpeg_set_colorspace already left it out for RGB and CMYK
  c.density_unit = UINT8(s.densityUnit);
  c.X_density = UINT16(s.xDensity);
  c.Y_density = UINT16(s.yDensity);
  if (s.adobe) c.write_Adobe_marker = TRUE;
  if (s.tablesOnly) {
    jpeg_write_tables(&c);
  } else {
    if (s.abbreviated) jpeg_suppress_tables(&c, TRUE);
    jpeg_start_compress(&c, s.abbreviated ? FALSE : TRUE);
    for (const auto& m : s.markers)
      jpeg_write_marker(&c, m.first, m.second.data(), unsigned(m.second.size()));
    while (c.next_scanline < c.image_height) {
      JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + size_t(c.next_scanline) * s.w * c.input_components);
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
  }
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> v(out, out + size);
  std::free(out);
  return v;
}

struct Decoded {
  bool ok = false;
  int w = 0, h = 0, comps = 0;
  std::vector<uint8_t> pixels;
};

// The library's own decode of a datastream (tables first when given), rows one after another.
inline Decoded ReferenceDecode(const std::vector<uint8_t>& data, J_COLOR_SPACE out, int scaleDenom = 1,
                               J_DCT_METHOD dct = JDCT_ISLOW, const std::vector<uint8_t>* tables = nullptr) {
  Decoded r;
  jpeg_decompress_struct d{};
  FixtureError err{};
  d.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = FixtureErrorExit;
  err.pub.emit_message = FixtureSilent;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    r.ok = false;
    return r;
  }
  jpeg_create_decompress(&d);
  if (tables) {
    jpeg_mem_src(&d, tables->data(), static_cast<unsigned long>(tables->size()));
    jpeg_read_header(&d, FALSE);
  }
  jpeg_mem_src(&d, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&d, TRUE);
  d.out_color_space = out;
  d.scale_num = 1;
  d.scale_denom = unsigned(scaleDenom);
  d.dct_method = dct;
  jpeg_start_decompress(&d);
  r.w = int(d.output_width);
  r.h = int(d.output_height);
  r.comps = d.output_components;
  r.pixels.resize(size_t(r.w) * r.h * r.comps);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = r.pixels.data() + size_t(d.output_scanline) * r.w * r.comps;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  r.ok = true;
  return r;
}

}  // namespace lightbox::testing
