// Every check that can refuse a file, with the user-facing reason it belongs
// to and its text, in one place.

#include "core/KRgb.h"

namespace {

struct CheckInfo {
  LoadFailure failure;
  const char* text;
};

CheckInfo InfoOf(LoadCheck check) {
  using F = LoadFailure;
  switch (check) {
    case LoadCheck::None:
      return {F::None, "no check refused the file"};
    case LoadCheck::NoFile:
      return {F::CannotOpen, "no file was given"};
    case LoadCheck::OpenFailed:
      return {F::CannotOpen, "the file cannot be opened"};
    case LoadCheck::IsFolder:
      return {F::CannotOpen, "the path names a folder"};
    case LoadCheck::NotRegularFile:
      return {F::NotRegularFile, "not a regular file (a FIFO, device or socket)"};
    case LoadCheck::SignatureUnreadable:
      return {F::CannotOpen, "the first bytes cannot be read"};
    case LoadCheck::UnknownSignature:
      return {F::NotAPicture, "the first two bytes are not BM, P6 or P5"};
    case LoadCheck::NotMeasurable:
      return {F::Unsupported, "the file's length cannot be measured"};
    case LoadCheck::ShortRead:
      return {F::Damaged, "a read delivered less than the file's length promised"};
    case LoadCheck::SeekFailed:
      return {F::Damaged, "the pixel rows cannot be reached"};
    case LoadCheck::PlaneRefused:
      return {F::OutOfMemory, "a colour plane cannot be allocated"};
    case LoadCheck::BmpFileHeaderCut:
      return {F::Damaged, "the file ends inside the file header"};
    case LoadCheck::BmpSignature:
      return {F::NotAPicture, "the file header is not a BMP's"};
    case LoadCheck::BmpHeaderSize:
      return {F::Unsupported, "the information header is not 40 bytes"};
    case LoadCheck::BmpInfoHeaderCut:
      return {F::Damaged, "the file ends inside the information header"};
    case LoadCheck::BmpDepth:
      return {F::Unsupported, "the bits per pixel are not 1, 4, 8, 16, 24 or 32"};
    case LoadCheck::BmpNegativeWidth:
      return {F::Damaged, "the width is negative"};
    case LoadCheck::BmpZeroHeight:
      return {F::Damaged, "the height is 0"};
    case LoadCheck::BmpHeightWithoutMagnitude:
      return {F::Damaged, "the height is -2147483648, which has no magnitude"};
    case LoadCheck::BmpTableBeyondFile:
      return {F::Damaged, "the palette or the masks reach past the end of the file"};
    case LoadCheck::BmpRowsOverlapTable:
      return {F::Damaged, "the pixel rows start inside the headers, palette or masks"};
    case LoadCheck::BmpRunLength:
      return {F::Compressed, "run-length compressed rows"};
    case LoadCheck::BmpRowsBeyondFile:
      return {F::Damaged, "the pixel rows reach past the end of the file"};
    case LoadCheck::BmpTooLarge:
      return {F::Unsupported, "the picture is too large to hold in signed 32 bits"};
    case LoadCheck::BmpMaskNotContiguous:
      return {F::Damaged, "a channel mask is not one run of bits"};
    case LoadCheck::BmpPaletteIndexMissing:
      return {F::Damaged, "a pixel names a palette entry the palette does not have"};
    case LoadCheck::BmpDecoderArguments:
      return {F::Damaged, "a row decoder was given a size, plane or mask it cannot take"};
    case LoadCheck::PnmMagicMissing:
      return {F::Damaged, "the file ends before the magic is read"};
    case LoadCheck::PnmHeaderCut:
      return {F::Damaged, "the file ends inside the header"};
    case LoadCheck::PnmSizeMissing:
      return {F::Damaged, "the header holds no width and height"};
    case LoadCheck::PnmNegativeSize:
      return {F::Damaged, "the width or height is negative"};
    case LoadCheck::PnmSizeBeyondRange:
      return {F::Damaged, "the width or height is beyond 2147483647"};
    case LoadCheck::PnmMaxValueMissing:
      return {F::Damaged, "the maximum value is missing, signed or 0"};
    case LoadCheck::PnmTwoByteSamples:
      return {F::Unsupported, "the maximum value is above 255 (two-byte samples)"};
    case LoadCheck::PnmHeaderEndMissing:
      return {F::Damaged, "no white space ends the header after the maximum value"};
    case LoadCheck::PnmSamplesBeyondFile:
      return {F::Damaged, "the samples reach past the end of the file"};
    case LoadCheck::PnmRowsBeyondFile:
      return {F::Damaged, "a picture without columns claims more rows than the file has bytes"};
    case LoadCheck::PnmTooLarge:
      return {F::Unsupported, "the picture is too large to hold in signed 32 bits"};
    case LoadCheck::PnmSampleAboveMaximum:
      return {F::Damaged, "a sample is above the maximum value"};
  }
  return {F::Damaged, "an unknown check refused the file"};
}

}  // namespace

LoadFailure FailureOf(LoadCheck check) { return InfoOf(check).failure; }

const char* DescribeLoadCheck(LoadCheck check) { return InfoOf(check).text; }

int KRgb::Refuse(LoadCheck check) {
  FailedCheck = check;
  Failure = FailureOf(check);
  return 0;
}
