// Every check that can refuse a file, with the user-facing reason it belongs
// to and its text, in one place.

#include "core/KRgb.h"

namespace {

struct CheckInfo {
  // The coarse reason that FailureOf returns and Refuse stores in Failure.
  LoadFailure failure;
  // A string literal, so the pointer DescribeLoadCheck returns stays valid for the whole run and
  // is never freed.
  const char* text;
};

// Each check maps to one broad failure and one reason text, kept side by side so the two cannot
// drift apart. Several checks share a failure: NoFile, OpenFailed, IsFolder and
// SignatureUnreadable all report CannotOpen. A new LoadCheck needs its own case here, or it falls
// through to the generic row at the end.
CheckInfo InfoOf(LoadCheck check) {
  using F = LoadFailure;
  switch (check) {
    // None maps to None, so a picture that loaded reports no failure.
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
      // The list matches the signatures in the kFormats table of readers/Formats.cpp and must
      // change with it. PAM's signature is "P7" followed by a line feed, which is why the text
      // names the line feed.
      return {F::NotAPicture, "the first bytes are not BM, P2, P3, P5, P6 or P7 and a line feed"};
    case LoadCheck::NotMeasurable:
      return {F::Unsupported, "the file's length cannot be measured"};
    case LoadCheck::ShortRead:
      // ShortRead is chosen when a read returns fewer bytes than the measured length allowed, or
      // when ReadFellShort finds an error or an early end.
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
      return {F::Unsupported, "the information header is not 12, 16 to 64, 108 or 124 bytes"};
    case LoadCheck::BmpInfoHeaderCut:
      return {F::Damaged, "the file ends inside the information header"};
    case LoadCheck::BmpDepth:
      return {F::Unsupported, "the bits per pixel are not 1, 2, 4, 8, 16, 24 or 32 (1, 4, 8 or 24 in an OS/2 header)"};
    case LoadCheck::BmpNegativeWidth:
      return {F::Damaged, "the width is negative"};
    case LoadCheck::BmpZeroHeight:
      return {F::Damaged, "the height is 0"};
    // The magnitude 2147483648 does not fit a signed 32-bit height, so it has no row count.
    case LoadCheck::BmpHeightWithoutMagnitude:
      return {F::Damaged, "the height is -2147483648, which has no magnitude"};
    case LoadCheck::BmpTableBeyondFile:
      return {F::Damaged, "the palette or the masks reach past the end of the file"};
    case LoadCheck::BmpRowsOverlapTable:
      return {F::Damaged, "the pixel rows start inside the headers, palette or masks"};
    // Compressed is kept apart from Unsupported for rows this reader does not decode. The same
    // holds for the OS/2 Huffman and 24-bit run-length cases.
    case LoadCheck::BmpRunLength:
      return {F::Compressed, "run-length compressed rows stored top-down"};
    case LoadCheck::BmpRowsBeyondFile:
      return {F::Damaged, "the pixel rows reach past the end of the file"};
    case LoadCheck::BmpTooLarge:
      return {F::Unsupported, "a row's bits, the rows' bytes or the pixels exceed signed 32 bits"};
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
      return {F::Unsupported, "the maximum value is above 65535"};
    case LoadCheck::PnmHeaderEndMissing:
      return {F::Damaged, "no white space ends the header after the maximum value"};
    case LoadCheck::PnmSamplesBeyondFile:
      return {F::Damaged, "the samples reach past the end of the file"};
    // This matches the check in CheckPnmHeader that stops a picture 0 pixels wide from claiming
    // billions of empty rows.
    case LoadCheck::PnmRowsBeyondFile:
      return {F::Damaged, "a picture without columns claims more rows than the file has bytes"};
    case LoadCheck::PnmTooLarge:
      return {F::Unsupported, "the pixels exceed signed 32 bits"};
    case LoadCheck::PnmSampleAboveMaximum:
      return {F::Damaged, "a sample is above the maximum value"};
    case LoadCheck::BmpEmbeddedPicture:
      return {F::Unsupported, "the BMP holds a JPEG or PNG picture"};
    case LoadCheck::BmpHuffman:
      return {F::Compressed, "OS/2 Huffman-coded rows"};
    case LoadCheck::BmpRunLength24:
      return {F::Compressed, "OS/2 24-bit run-length rows"};
    case LoadCheck::Bmp64Bits:
      return {F::Unsupported, "64-bit pixels"};
    case LoadCheck::BmpCompression:
      return {F::Unsupported, "a compression that does not fit the header or the bits per pixel"};
    case LoadCheck::BmpRunPastRow:
      return {F::Damaged, "a run-length run or escape reaches past the end of its row"};
    case LoadCheck::BmpRunPastPicture:
      return {F::Damaged, "a run-length run or escape reaches past the last row"};
    case LoadCheck::BmpRunLengthCut:
      return {F::Damaged, "the run-length data ends before the end of the picture"};
    case LoadCheck::BmpRunLengthSparse:
      // Unsupported rather than Damaged: such data is well formed but is refused anyway.
      return {F::Unsupported, "the run-length data leaves far more pixels or rows unset than it sets"};
    case LoadCheck::PnmSampleMissing:
      return {F::Damaged, "a text sample is missing or not a number"};
    case LoadCheck::PamHeaderLine:
      return {F::Damaged, "a PAM header line is missing, repeated or not understood"};
    case LoadCheck::PamDepth:
      return {F::Unsupported, "the PAM depth is not 1, 2, 3 or 4"};
    case LoadCheck::PamTupleType:
      return {F::Unsupported, "the PAM tuple type does not match the depth or is not known"};
  }
  // Only a value outside the named enumerators reaches this line, for example one cast from an
  // integer. It is reported as Damaged.
  return {F::Damaged, "an unknown check refused the file"};
}

}  // namespace

LoadFailure FailureOf(LoadCheck check) { return InfoOf(check).failure; }

const char* DescribeLoadCheck(LoadCheck check) { return InfoOf(check).text; }

// Records the check and its failure, then returns 0 so a reader can end with "return Refuse(...)"
// as its failing result. LoadErrno is left alone, so a caller that has an errno sets it before
// calling, as OpenRegularFile does.
int KRgb::Refuse(LoadCheck check) {
  FailedCheck = check;
  // Taken from the check itself, so Failure and FailedCheck always agree after a refusal.
  Failure = FailureOf(check);
  return 0;
}
