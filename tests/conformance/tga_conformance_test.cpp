// TGA files of the shared corpus against the decodes in tga_expected.inc.
#include "pcx_tga_pnm_conformance.h"

namespace lightbox::pcxtga_conformance {
namespace {

const Expected kTga[] = {
#include "tga_expected.inc"
};

TEST(TgaConformance, CorpusFilesMatchTheReference) {
  CheckTable(kTga, [](const std::string&) -> TIELoadBody { return LoadBodyTGA; });
}

}  // namespace
}  // namespace lightbox::pcxtga_conformance
