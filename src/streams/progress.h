// The progress and abort record handed to every reader, and the reader contract.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "streams/load_limits.h"

namespace lightbox {

class TStream;
class TIEBitmap;
class TIOParams;

using TIEProgressEvent = std::function<void(void* Sender, int32_t per)>;

struct TProgressRec {
  TIEProgressEvent OnProgress;
  void* Sender = nullptr;
  int32_t val = 0, tot = 0;
  double per1 = 0, per2 = 0;
  bool* Aborting = nullptr;
  // Where a failing reader says why, in words for the user ("the file ends early"); may be null.
  std::string* Reason = nullptr;
  // The limits of the load this record belongs to (resolved); null outside a load, where the global
  // settings apply. Readers and services read limits only through the helpers below.
  const TIELoadLimits* Limits = nullptr;
};

// The load's pixel limit (MaxImagePixels), its thread count (>= 1, by the rule of TIELoadLimits::Threads)
// and whether width x height fits the pixel limit; from the global settings when rec.Limits is null.
int64_t PixelLimit(const TProgressRec& rec);
int32_t DecodeThreadCount(const TProgressRec& rec);
bool FitsPixelLimit(const TProgressRec& rec, int64_t width, int64_t height);
// All of the load's limits, resolved (from the global settings when rec.Limits is null).
TIELoadLimits LoadLimits(const TProgressRec& rec);

// Fills a record: the event, the sender and the abort flag; counters to 0.
void InitProgress(void* sender, bool* aborting, TProgressRec& rec, TIEProgressEvent event);

// Calls the event when per differs from last (then last := per). Returns false when the load is to stop.
// An error raised by the event is swallowed (the result is then true).
bool ReportProgress(TProgressRec& rec, int32_t per, int32_t& last);
// The same with a fresh last of -99: fires on every call.
bool ReportProgress(TProgressRec& rec, int32_t per);

// Marks the load failed and says why. The first reason given is kept: it is the closest to the cause. An
// empty reason (a helper that failed without saying why) still leaves the user a sentence.
inline void SetAborting(TProgressRec& rec, std::string_view why) {
  if (rec.Aborting) *rec.Aborting = true;
  if (rec.Reason && rec.Reason->empty()) rec.Reason->assign(why.empty() ? "the file cannot be read" : why);
}
// A failure always says why.
void SetAborting(TProgressRec& rec) = delete;
inline bool IsAborting(const TProgressRec& rec) {
  return rec.Aborting && *rec.Aborting;
}

// The common reader contract: read from the stream's position; on bad data set Aborting and return.
using TIEReadImageStream = void (*)(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams,
                                    TProgressRec& Progress, bool ParamsOnly);

}  // namespace lightbox
