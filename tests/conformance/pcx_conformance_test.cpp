// PCX and DCX files of the shared corpus against the decodes in pcx_expected.inc.
#include "pcx_tga_pnm_conformance.h"

namespace lightbox::pcxtga_conformance {
namespace {

const Expected kPcx[] = {
#include "pcx_expected.inc"
};

TEST(PcxConformance, CorpusFilesMatchTheReference) {
  CheckTable(kPcx, [](const std::string& path) -> TIELoadBody {
    return EndsWith(path, ".dcx") ? LoadBodyDCX : LoadBodyPCX;
  });
}

}  // namespace
}  // namespace lightbox::pcxtga_conformance
