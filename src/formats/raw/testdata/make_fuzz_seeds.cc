// Writes the fuzz seeds of the camera-raw target. Build and run from the repository root:
//   g++ -std=c++20 -Isrc src/formats/raw/testdata/make_fuzz_seeds.cc -ljpeg -o /tmp/seeds && /tmp/seeds
// (named .cc so the library's source glob leaves it out)
#include <fstream>
#include <string>

#include "formats/raw/testdata/raw_fixtures.h"

using namespace lightbox::testing;

static void Write(const std::string& path, const std::vector<uint8_t>& v) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
}

int main() {
  const std::string dir = "src/formats/raw/fuzz/corpus/raw/";
  Write(dir + "dng_cfa_32x32", MakeDng(32, 32));
  Write(dir + "dng_with_jpeg_preview", MakeDng(32, 32, 24, 16));
  CiffBuilder c(true);
  JpegFixture small;
  small.w = 16;
  small.h = 8;
  std::vector<uint8_t> makeModel = Text("Maker");
  const std::vector<uint8_t> model = Text("Model");
  makeModel.insert(makeModel.end(), model.begin(), model.end());
  const std::vector<uint8_t> inner = c.Heap({{0x0805, Text("description"), {}},
                                             {0x102A, c.Words({1, 2, 3, 4, 5}), {}},
                                             {0x2007, MakeJpeg(small), {}}});
  Write(dir + "crw_heaps",
        c.File(c.Heap({{0x080A, makeModel, {}}, {0x300A, inner, {}}, {0x101C | 0x4000, {}, {200, 0}}})));
  return 0;
}
