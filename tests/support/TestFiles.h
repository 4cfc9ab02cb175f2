// Small helpers for tests: BMP and PNM files built in code, a temporary
// folder that cleans up after itself, and pictures filled in memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class KRgb;

using Bytes = std::vector<std::uint8_t>;

// A BMP file described field by field. Fields left unset take the value a
// well-formed file would have; set any of them to build a broken file.
struct BmpBuilder {
  std::int32_t width = 1;
  std::int32_t height = 1;  // positive: rows stored bottom-up
  std::uint16_t bitCount = 24;
  std::uint32_t compression = 0;
  std::vector<std::uint32_t> palette;  // 0x00RRGGBB, written from offset 54
  std::vector<std::uint32_t> masks;    // red, green, blue, written from offset 54
  Bytes pixels;                        // raw rows as they stand in the file

  std::optional<std::uint16_t> bfType;
  std::optional<std::uint32_t> bfSize;
  std::optional<std::uint32_t> bfOffBits;  // default: 54 + palette/mask bytes
  std::optional<std::uint32_t> biSize;
  std::optional<std::uint16_t> biPlanes;
  std::optional<std::uint32_t> biSizeImage;
  std::optional<std::uint32_t> biClrUsed;  // default: palette.size()
  Bytes gap;                               // bytes between palette/masks and pixels

  // Other information headers. headerTail follows the 40-byte header's
  // fields (masks, colour space: see V5Tail); headerBytes cuts or pads the
  // header to that size (an OS/2 2.x header of 16 to 64 bytes); os2Core
  // writes the 12-byte header with 16-bit width and height and 3-byte
  // palette entries. biSize follows the header written unless set.
  Bytes headerTail;
  std::optional<std::uint32_t> headerBytes;
  bool os2Core = false;

  Bytes Build() const;
};

// The 84 bytes a version 5 header adds to the 40-byte one (the first 68 are
// a version 4 header's): masks red, green, blue, alpha, the colour-space
// type, end points and gamma (`calibration` fills them with that byte), and
// the profile fields, all 0.
Bytes V5Tail(std::uint32_t red, std::uint32_t green, std::uint32_t blue, std::uint32_t alpha,
             std::uint32_t colourSpace, std::uint8_t calibration = 0);
inline constexpr std::uint32_t kSrgb = 0x73524742;  // "sRGB"

// Run-length data (bits 4 or 8) for width x height palette indexes,
// bottom row first: runs of equal indexes, an end of line after each row
// and an end of picture.
Bytes EncodeRunLength(int bits, std::int32_t width, std::int32_t height,
                      const std::function<std::uint32_t(int x, int y)>& index);

// Pixel rows in file order for a picture of width x height at bitCount bits,
// each row padded with zeros to the BMP row length. value(x, y) (y = 0 the
// top row) gives a palette index at 1, 4 and 8 bits, 0xRRGGBB at 24 bits and
// the raw little-endian pixel value at 16 and 32 bits. topDown stores row 0
// first (a file with negative height).
Bytes EncodeRows(int bitCount, std::int32_t width, std::int32_t height,
                 const std::function<std::uint32_t(int x, int y)>& value, bool topDown = false);

// A 24-bit BMP of three colours, which the optimiser rewrites at four bits.
Bytes ThreeColourBmp(std::int32_t width, std::int32_t height);

// A binary PNM file: header text followed by the sample bytes.
Bytes BuildPnm(const std::string& header, const Bytes& samples);

// Gives the picture fresh planes of width x height with rgb(x, y) =
// 0xRRGGBB for every pixel, and sets BitCount.
void FillPicture(KRgb& picture, std::int32_t width, std::int32_t height, std::int32_t bitCount,
                 const std::function<std::uint32_t(int x, int y)>& rgb);
// 0xRRGGBB of pixel (x, y) of a loaded picture.
std::uint32_t PixelAt(const KRgb& picture, int x, int y);

// A fresh folder under TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  explicit TempDir(const std::string& base);  // a fresh folder inside `base`
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Names of the entries in the folder, sorted.
  std::vector<std::string> List() const;

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const Bytes& bytes);
// Writes the bytes to a fresh file called `name` in a temporary folder and
// returns what picture.Load gives for it.
int LoadBytes(KRgb& picture, const Bytes& bytes, const std::string& name = "picture");
Bytes ReadFile(const std::string& path);
// The bytes as a string, for comparing a program's output.
std::string AsText(const Bytes& bytes);
// Every path below folder, files and folders, sorted.
std::vector<std::string> Tree(const std::string& folder);

struct StreamCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using Stream = std::unique_ptr<std::FILE, StreamCloser>;

// How a stream's reads go wrong from a chosen offset on.
enum class ReadFault { EndOfFile, Error };

// A read-only stream over `bytes` whose length, as seeking to its end tells
// it, is always bytes.size(), while reads deliver nothing past `delivered`:
// they end there (as if the file shrank after it was measured) or fail with
// EIO. Seeking works over the whole length.
Stream ShortStream(const Bytes& bytes, std::size_t delivered, ReadFault fault);

// Little-endian fields of a byte vector, for checking written headers.
std::uint32_t U32At(const Bytes& bytes, std::size_t offset);
std::uint16_t U16At(const Bytes& bytes, std::size_t offset);
