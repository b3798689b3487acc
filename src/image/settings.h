// The pack-wide settings object: created once with its defaults, shared by every loader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace lightbox {

class TIOParams;
class TIEFileFormatList;

enum TIECMSColorSpace : uint8_t {
  iecmsRGB = 0,
  iecmsBGR = 1,
  iecmsCMYK = 2,
  iecmsCMYK6 = 3,
  iecmsCIELab = 4,
  iecmsGray8 = 5,
  iecmsGray16 = 6,
  iecmsRGB48 = 7,
  iecmsRGB48_SE = 8,
  iecmsYCBCR = 9,
};

// Converts ImageWidth pixels of one row between colour spaces (rows must not overlap).
using TIEConvertColorFunction = void (*)(void* InputScanline, TIECMSColorSpace InputColorSpace,
                                         void* OutputScanline, TIECMSColorSpace OutputColorSpace,
                                         int32_t ImageWidth, TIOParams* IOParams);

// How EXIF maker notes are kept when read.
enum TIEEXIFMakerNotesHandling : uint8_t {
  iemhDiscard,
  iemhDecodeOrDiscardRaw,
  iemhDecodeOrMaintainRaw,
  iemhDecodeAndSaveRaw,
  iemhMaintainRawOnly
};

enum TIEImagingEngine : uint8_t { ieenAuto, ieenNative, ieenDLL, ieenWIC, ieenLegacy, ieenNone };

// What a JPEG's EXIF interoperability index "R03" (Adobe RGB) does: nothing, load the built-in Adobe RGB
// profile as the input profile, or also clear the index once the profile has been applied.
enum TIEDICOMWindowingStrategy : uint8_t {
  iewsUseProvidedPixelRanges,
  iewsCalculateFromBitsStored,
  iewsCalculateFromActualPixels
};

enum TIEEXIFInteroperabilityIndexUsage : uint8_t { ieiiNone, ieiiApplyOnly, ieiiApplyAndReset };

struct TIEGlobalSettings {
  int32_t DefaultDpiX = 300;
  int32_t DefaultDpiY = 300;
  int32_t RedToGrayCoef = 21;
  int32_t GreenToGrayCoef = 71;
  int32_t BlueToGrayCoef = 8;
  // -1: images larger than total physical memory / 1.1 go to a temporary file.
  int64_t DefMinFileSize = -1;
  bool AutoLocateOnDisk = true;
  bool AutoFragmentBitmap = true;
  bool EnableCMS = false;
  bool UseCMYKProfile = true;
  TIEConvertColorFunction ConvertColorFunction = nullptr;  // DefaultConvertColor once created
  TIEImagingEngine ActiveJPEGEngine = ieenAuto;
  TIEImagingEngine ActivePNGEngine = ieenAuto;
  TIEImagingEngine ActiveJPEG2000Engine = ieenAuto;
  TIEImagingEngine ActiveCameraRawEngine = ieenAuto;
  TIEEXIFInteroperabilityIndexUsage EXIFInteroperabilityIndexUsage = ieiiApplyOnly;
  // Writer default quality, also the default of several parameter fields.
  int32_t JPEGDefaultQuality = 80;
  // Default of TIOParams.EnableAdjustOrientation.
  bool DefaultEnableAdjustOrientation = false;
  TIEEXIFMakerNotesHandling EXIFMakerNotesHandling = iemhDecodeOrMaintainRaw;
  // TIFF tag holding the pack's own annotation objects (0: none).
  int32_t ObjectsTIFFTag = 0;
  // The defaults of every load's limits (TIELoadLimits, resolved when a load starts; readers see only the
  // load's). Largest image, in pixels, a load may allocate; guards against tiny files claiming huge sizes.
  int64_t MaxImagePixels = int64_t(1) << 30;
  // Threads one decode may use for independent strips, tiles, channels or frames: 0 = one per core,
  // 1 = decode on the calling thread only, N = at most N (never more than the cores).
  int32_t DecodeThreads = 0;
  TIEDICOMWindowingStrategy DICOMWindowingStrategy = iewsUseProvidedPixelRanges;
  bool DICOMKeepMainImageTag = false;
  // Extra extensions handed to the imaging service ("*.abc;*.def"); "-" turns its content probes off. JPEG XL
  // reaches the service this way (its entry 99 lists what this names).
  std::string WICFileTypes = "*.jxl";
  // Imaging-service availability: -1 asks the platform adapter; 0 or 1 force it (tests). Read when the
  // format registry is (re)built.
  int8_t ImagingServiceState = -1;
  // The format registry, built on first use (io/format_registry.h).
  std::shared_ptr<TIEFileFormatList> FileFormats;
};

// The one settings object, created with its defaults on first use (thread-safe).
TIEGlobalSettings& IEGlobalSettings();

// The converter installed by default (colour-space row conversion).
void DefaultConvertColor(void* InputScanline, TIECMSColorSpace InputColorSpace, void* OutputScanline,
                         TIECMSColorSpace OutputColorSpace, int32_t ImageWidth, TIOParams* IOParams);

// Whether an image of width x height (any sign, any size) is within limit pixels: the one check every
// reader makes, against its load's limit (FitsPixelLimit(progress, ...) in streams/progress.h), before it
// or a library it calls allocates for the image. Readers never check against the global setting itself.
bool FitsPixelLimit(int64_t width, int64_t height, int64_t limit);

}  // namespace lightbox
