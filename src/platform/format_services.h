// Adapters to the platform services behind the formats we do not decode ourselves: media (video and
// unrecognised files), the PDF engine, the archive library, the WebP engine, the camera-raw engine, the
// vector-object component. The media service, the PDF engine and the archive library are FFmpeg, poppler and
// libarchive (media_service.cpp, pdf_engine.cpp, archive_library.cpp); services without a backend report
// "not available", count 0 and fail loads, which the dispatch turns into clean failures.
#pragma once

#include <cstdint>
#include <string>

#include "streams/load_limits.h"

namespace lightbox {

class TStream;

// Media service: frame count of a media file (0 when it cannot open it as a video, or its frames are over
// the pixel limit: the default limits, or those given).
int32_t IEMediaFrameCount(const std::string& fileName);
int32_t IEMediaFrameCount(const std::string& fileName, const TIELoadLimits& limits);
// Whether the name's extension is one of the video files the media service is asked to count and load
// (AVI is also recognised by content); the counter and the load both ask this.
bool IsMediaFileName(const std::string& fileName);
// PDF engine.
bool IEPDFEngineAvailable();
int32_t IEPDFPageCount(TStream& stream);
// Archive library: the number of file entries (0 when it is not an archive it reads).
bool IEArchiveLibraryLoaded();
int32_t IEArchiveEntryCount(const std::string& fileName);
// WebP engine (libwebp, webp_engine.h): always active.
bool IEWebPEngineActive();
// The active camera-raw engine: whether it can decode the stream (camera_raw_engine.cpp).
bool IECameraRawEngineProbe(TStream& stream);
// Vector-object component.
bool IEVectorObjectsAvailable();

}  // namespace lightbox
