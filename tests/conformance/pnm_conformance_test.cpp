// PBM, PGM, PPM and WBMP files of the shared corpus against the decodes in pnm_expected.inc.
#include "pcx_tga_pnm_conformance.h"

namespace lightbox::pcxtga_conformance {
namespace {

const Expected kPnm[] = {
#include "pnm_expected.inc"
};

TEST(PnmConformance, CorpusFilesMatchTheReference) {
  CheckTable(kPnm, [](const std::string& path) -> TIELoadBody {
    return EndsWith(path, ".wbmp") ? LoadBodyWBMP : LoadBodyPXM;
  });
}

}  // namespace
}  // namespace lightbox::pcxtga_conformance
