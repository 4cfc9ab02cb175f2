// The PNM header check, shared by the PPM and PGM readers and the tests.
#pragma once

#include <cstdint>
#include <cstdio>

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
  unsigned maxValue = 0;       // 1 to 65535
  unsigned sampleBytes = 1;    // 2 when the maximum value is above 255
  std::uint64_t rowBytes = 0;  // width * samplesPerPixel * sampleBytes
};

// Checks a scanned header against the file's length, in a fixed order, for
// pixels of samplesPerPixel samples (3 in a P6, 1 in a P5), each one byte,
// or two when the maximum value is above 255. In the text forms (`text`)
// every sample takes at least two bytes, a digit and white space, but the
// last. Pure: no file, no allocation; sizes are computed with the checked
// helpers of core/SizeMath.h.
PnmLayout CheckPnmHeader(const PnmScan& scan, std::uint64_t fileLength, unsigned samplesPerPixel,
                         bool text = false);

// Readers of the PNM family beside the members of KRgb: the text forms P2
// and P3 (the magic says which), and PAM (P7). Each takes the open file,
// rewinds it and returns 1 or 0 as the members do.
int ReadPnmText(KRgb& picture, std::FILE* file);
int ReadPam(KRgb& picture, std::FILE* file);
