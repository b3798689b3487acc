#include "platform/format_services.h"

namespace lightbox {

bool IEWebPEngineActive() {
  return true;  // libwebp is linked in (webp_engine.h)
}
bool IEVectorObjectsAvailable() {
  return false;
}

}  // namespace lightbox
