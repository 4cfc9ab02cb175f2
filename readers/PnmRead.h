// The PNM header check, shared by the PPM and PGM readers and the tests.
#pragma once

#include <cstdint>

#include "core/KRgb.h"

// A PNM header as the scan found it.
struct PnmScan {
  std::int64_t width = 0;  // as written, capped far beyond any valid size
  std::int64_t height = 0;
  std::int64_t maxValue = 0;       // 0 when no unsigned number stands there
  bool headerEnded = false;        // white space ended the maximum-value line
  std::uint64_t samplesStart = 0;  // offset of the first sample, when ended
};

// What the readers need from a header that passed every check.
struct PnmLayout {
  LoadCheck check = LoadCheck::None;  // None: accepted; otherwise the refusal
  std::int32_t width = 0;
  std::int32_t height = 0;
  unsigned maxValue = 0;       // 1 to 255
  std::uint64_t rowBytes = 0;  // width * bytesPerPixel
};

// Checks a scanned header against the file's length, in a fixed order, for
// samples of bytesPerPixel bytes (3 in a P6, 1 in a P5). Pure: no file, no
// allocation; sizes are computed with the checked helpers of core/SizeMath.h.
PnmLayout CheckPnmHeader(const PnmScan& scan, std::uint64_t fileLength, unsigned bytesPerPixel);
