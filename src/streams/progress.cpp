#include "streams/progress.h"

#include "image/settings.h"

namespace lightbox {

void InitProgress(void* sender, bool* aborting, TProgressRec& rec, TIEProgressEvent event) {
  rec.OnProgress = std::move(event);
  rec.Sender = sender;
  rec.Aborting = aborting;
  rec.val = 0;
  rec.tot = 0;
}

bool ReportProgress(TProgressRec& rec, int32_t per, int32_t& last) {
  if (rec.OnProgress && per != last) {
    try {
      rec.OnProgress(rec.Sender, per);
    } catch (...) {
      return true;
    }
    last = per;
  }
  return !(rec.Aborting && *rec.Aborting);
}

bool ReportProgress(TProgressRec& rec, int32_t per) {
  int32_t last = -99;
  return ReportProgress(rec, per, last);
}

int64_t PixelLimit(const TProgressRec& rec) {
  return rec.Limits ? rec.Limits->MaxImagePixels : IEGlobalSettings().MaxImagePixels;
}

int32_t DecodeThreadCount(const TProgressRec& rec) {
  return rec.Limits ? rec.Limits->Threads() : TIELoadLimits{}.Resolved().DecodeThreads;
}

TIELoadLimits LoadLimits(const TProgressRec& rec) {
  return rec.Limits ? rec.Limits->Resolved() : TIELoadLimits{}.Resolved();
}

bool FitsPixelLimit(const TProgressRec& rec, int64_t width, int64_t height) {
  return FitsPixelLimit(width, height, PixelLimit(rec));
}

}  // namespace lightbox
