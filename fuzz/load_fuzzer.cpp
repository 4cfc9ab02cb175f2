// Feeds arbitrary bytes through KRgb::Load by way of a temporary file, and
// checks that a picture it accepts is whole: every plane row present and, for
// a graymap, the three planes equal.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/KRgb.h"
#include "fuzz/FuzzTarget.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One in-memory file per process, named through /proc so that Load opens it
// by path like any other file. Memory keeps the disk out of every run.
class ScratchFile {
 public:
  ScratchFile() : fd_(memfd_create("quelvan-load-fuzz", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~ScratchFile() { close(fd_); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const char* Write(const std::uint8_t* data, std::size_t size) {
    if (ftruncate(fd_, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd_, data + done, size - done, off_t(done));
      if (n <= 0) std::abort();
      done += std::size_t(n);
    }
    return path_.c_str();
  }

 private:
  int fd_;
  std::string path_;
};

void Put16(Bytes& out, std::uint32_t v) {
  out.push_back(v & 0xFF);
  out.push_back((v >> 8) & 0xFF);
}

void Put32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back((v >> shift) & 0xFF);
}

// A well-formed BMP of width x height whose pixel bytes count up.
Bytes Bmp(std::int32_t width, std::int32_t height, int bitCount, std::uint32_t compression,
          const std::vector<std::uint32_t>& table) {
  const std::uint32_t magnitude = std::uint32_t(height < 0 ? -height : height);
  const std::uint32_t rowLength = ((std::uint32_t(width) * std::uint32_t(bitCount) + 31) / 32) * 4;
  const std::uint32_t offBits = 54 + 4 * std::uint32_t(table.size());
  Bytes out;
  Put16(out, 0x4D42);
  Put32(out, offBits + rowLength * magnitude);
  Put32(out, 0);
  Put32(out, offBits);
  Put32(out, 40);
  Put32(out, std::uint32_t(width));
  Put32(out, std::uint32_t(height));
  Put16(out, 1);
  Put16(out, std::uint32_t(bitCount));
  Put32(out, compression);
  Put32(out, 0);
  Put32(out, 2835);
  Put32(out, 2835);
  Put32(out, bitCount <= 8 ? std::uint32_t(table.size()) : 0);
  Put32(out, 0);
  for (std::uint32_t entry : table) Put32(out, entry);
  // At 8 bits every byte is an index, kept below the palette's length; the
  // seeds at 1 and 4 bits have full palettes.
  const std::uint32_t limit = bitCount == 8 ? std::uint32_t(table.size()) : 256;
  for (std::uint32_t i = 0; i < rowLength * magnitude; ++i)
    out.push_back(std::uint8_t(i * 37 % limit));
  return out;
}

std::vector<std::uint32_t> Palette(std::uint32_t entries) {
  std::vector<std::uint32_t> palette;
  for (std::uint32_t i = 0; i < entries; ++i) palette.push_back(i * 0x010203);
  return palette;
}

// The same picture under a longer information header: `tail` goes after
// the 40-byte header's fields (masks, colour space, ...).
Bytes WithTail(Bytes bmp, const Bytes& tail) {
  bmp.insert(bmp.begin() + 54, tail.begin(), tail.end());
  const std::uint32_t grow = std::uint32_t(tail.size());
  for (std::size_t field : {std::size_t{10}, std::size_t{14}}) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | bmp[field + std::size_t(i)];
    v += grow;
    for (int i = 0; i < 4; ++i) bmp[field + std::size_t(i)] = std::uint8_t(v >> (8 * i));
  }
  return bmp;
}

Bytes V5Tail(std::uint32_t alphaMask, std::uint32_t colourSpace) {
  Bytes tail;
  for (std::uint32_t v : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, alphaMask, colourSpace}) Put32(tail, v);
  tail.resize(84, 0);
  return tail;
}

// A version 4 header's part: a version 5 one without its last 16 bytes.
Bytes V4Tail() {
  Bytes tail = V5Tail(0, 0x4D424544);
  tail.resize(68);
  return tail;
}

// A 12-byte OS/2 header, 3-byte palette entries, 8 bits, bottom-up.
Bytes Os2Core(std::uint16_t width, std::uint16_t height) {
  const std::uint32_t rowLength = (std::uint32_t(width) + 3) / 4 * 4;
  Bytes out;
  Put16(out, 0x4D42);
  Put32(out, 26 + 12 + rowLength * height);
  Put32(out, 0);
  Put32(out, 26 + 12);
  Put32(out, 12);
  Put16(out, width);
  Put16(out, height);
  Put16(out, 1);
  Put16(out, 8);
  for (int i = 0; i < 4; ++i) out.insert(out.end(), {std::uint8_t(i * 60), 0x20, 0x40});
  for (std::uint32_t i = 0; i < rowLength * height; ++i) out.push_back(std::uint8_t(i % 4));
  return out;
}

// A run-length BMP whose data is `runs`, with a palette of `entries`.
Bytes RunLength(std::int32_t width, std::int32_t height, int bitCount, const Bytes& runs) {
  Bytes out = Bmp(width, height, bitCount, bitCount == 8 ? 1 : 2, Palette(bitCount == 8 ? 6 : 16));
  out.resize(54 + 4 * (bitCount == 8 ? 6 : 16));
  out.insert(out.end(), runs.begin(), runs.end());
  return out;
}

Bytes Pnm(const std::string& header, std::size_t samples) {
  Bytes out(header.begin(), header.end());
  for (std::size_t i = 0; i < samples; ++i) out.push_back(std::uint8_t(i * 7 % 16));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ScratchFile scratch;
  KRgb picture;
  if (picture.Load(scratch.Write(data, size)) != 1) return 0;

  if (picture.Failure != LoadFailure::None || picture.Width < 0 || picture.Height < 0 ||
      !picture.Red || !picture.Green || !picture.Blue)
    std::abort();
  const bool graymap = size >= 2 && (std::memcmp(data, "P5", 2) == 0 || std::memcmp(data, "P2", 2) == 0);
  unsigned sum = 0;
  for (std::int32_t y = 0; y < picture.Height; ++y) {
    for (std::int32_t x = 0; x < picture.Width; ++x) {
      const std::uint8_t red = picture.Red[y][x];
      if (graymap && (picture.Green[y][x] != red || picture.Blue[y][x] != red)) std::abort();
      sum += red + picture.Green[y][x] + picture.Blue[y][x];
    }
  }
  // Keeps the reads of every plane byte from being optimised away.
  volatile unsigned sink = sum;
  (void)sink;
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  using namespace std::string_literals;
  return {
      Bmp(9, 2, 1, 0, Palette(2)),
      Bmp(5, -3, 4, 0, Palette(16)),
      Bmp(3, 2, 8, 0, Palette(5)),
      Bmp(4, 2, 8, 1, Palette(4)),  // run-length, refused
      Bmp(3, 2, 16, 0, {}),
      Bmp(3, -2, 16, 3, {0xF800, 0x07E0, 0x001F}),
      Bmp(7, 3, 24, 0, {}),
      Bmp(2, -2, 24, 0, {}),
      Bmp(3, 2, 32, 0, {}),
      Bmp(2, -3, 32, 3, {0x3FF00000, 0x000FFC00, 0x000003FF}),
      Pnm("P6\n# seed\n2 2\n255\n", 12),
      Pnm("P6 3 1 255\r\n", 9),
      Pnm("P5\n3\n2\n# max\n15\n", 6),
      Pnm("P5 2 2 15 ", 4),
      // Headers, depths and compressions read since the 40-byte header.
      Os2Core(5, 2),
      WithTail(Bmp(3, 2, 8, 0, Palette(4)), Bytes(24, 0)),                    // OS/2 2.x, 64 bytes
      WithTail(Bmp(3, 2, 32, 3, {}), V5Tail(0xFF000000, 0x73524742)),          // version 5, alpha
      WithTail(Bmp(3, 2, 24, 0, {}), V4Tail()),
      Bmp(2, 2, 32, 6, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}),
      Bmp(9, 3, 2, 0, Palette(4)),
      RunLength(4, 3, 8, {2, 1, 0, 0, 0, 3, 2, 3, 4, 0, 0, 2, 0, 1, 1, 5, 0, 1}),
      RunLength(5, 2, 4, {5, 0x12, 0, 0, 0, 3, 0x45, 0x60, 0, 1}),
      Pnm("P5 2 2 65535\n", 8),
      Pnm("P6 1 2 4095\n", 12),
      Pnm("P2\n# text\n3 2\n15\n0 1 2\n3 4 15\n", 0),
      Pnm("P3 2 1 65535\n0 257 65535\n512 0 1\n", 0),
      Pnm("P7\nWIDTH 2\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", 16),
      Pnm("P7\nWIDTH 3\nHEIGHT 1\nDEPTH 2\nMAXVAL 65535\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n", 12),
      Pnm("P7\n# bw\nWIDTH 4\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\1\0\1\1"s, 0),
  };
}
