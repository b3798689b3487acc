// The metadata a load filled into TIOParams, as JSON grouped the way the parameters are: fields still at
// their "absent" value are left out, so the output reads like a metadata tool's. The probe tool prints it
// and the public library hands it out as a typed tree.
#pragma once

#include <nlohmann/json.hpp>

namespace lightbox {

class TIOParams;

// Groups "exif", "gps", "interop", "iptc", "xmp", "icc" and the format's own ("psd", "dicom", "tga",
// "pnm"), each only when it holds something. The XMP packet's text is included when asked for.
nlohmann::json MetadataJson(TIOParams& params, bool withXmpText);

// The format's own parameter group ("tiff", "gif", "jpeg", "png", "dicom") followed by the groups of
// MetadataJson.
nlohmann::ordered_json FormatTree(TIOParams& params, bool withXmpText);

}  // namespace lightbox
