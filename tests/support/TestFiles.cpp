/*
 * Builds test inputs byte by byte and handles the files around them. It provides a BMP writer in
 * which every header field can be overridden, run-length and row encoders for the pixel data, a
 * PNM joiner, and a stdio stream that hands out only a prefix of its bytes and then ends or fails.
 * It also has helpers that fill and read a KRgb picture through 0xRRGGBB values, and a temporary
 * folder that deletes itself. All multi-byte fields are written and read low byte first.
 */
#include "tests/support/TestFiles.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/KRgb.h"
#include "core/SizeMath.h"

namespace {

void Put16(Bytes& out, std::uint32_t v) {
  out.push_back(v & 0xFF);
  out.push_back((v >> 8) & 0xFF);
}

void Put32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back((v >> shift) & 0xFF);
}

// Shared by ShortRead, ShortSeek and ShortClose: the full byte image, how many of its bytes reads
// may hand out, what happens at that point, and the current position.
struct ShortCookie {
  Bytes bytes;
  std::size_t delivered;
  ReadFault fault;
  std::size_t position = 0;
};

// For example, with 100 bytes, delivered 40 and a fault other than EndOfFile, reads return the
// first 40 bytes and then -1 with EIO. If delivered covers all 100 bytes, the stream simply ends.
ssize_t ShortRead(void* cookie, char* buffer, std::size_t size) {
  auto* c = static_cast<ShortCookie*>(cookie);
  const std::size_t end = std::min(c->delivered, c->bytes.size());
  if (c->position >= end) {
    if (c->fault == ReadFault::EndOfFile || c->position >= c->bytes.size()) return 0;
    errno = EIO;
    return -1;
  }
  const std::size_t n = std::min(size, end - c->position);
  std::memcpy(buffer, c->bytes.data() + c->position, n);
  c->position += n;
  return ssize_t(n);
}

int ShortSeek(void* cookie, off64_t* offset, int whence) {
  auto* c = static_cast<ShortCookie*>(cookie);
  const off64_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? off64_t(c->position)
                                            : off64_t(c->bytes.size());
  const off64_t target = base + *offset;
  // Seeks are checked against all the bytes, not only the delivered ones. A read after seeking
  // past the delivered prefix hits the fault at once.
  if (target < 0 || target > off64_t(c->bytes.size())) {
    errno = EINVAL;
    return -1;
  }
  c->position = std::size_t(target);
  *offset = target;
  return 0;
}

// fclose calls this, so the stream owns the cookie from fopencookie on. That is why ShortStream
// deletes it itself only when no stream was made.
int ShortClose(void* cookie) {
  delete static_cast<ShortCookie*>(cookie);
  return 0;
}

}  // namespace

Stream ShortStream(const Bytes& bytes, std::size_t delivered, ReadFault fault) {
  auto* cookie = new ShortCookie{bytes, delivered, fault};
  std::FILE* file = fopencookie(cookie, "rb", {ShortRead, nullptr, ShortSeek, ShortClose});
  if (file == nullptr) {
    delete cookie;
    throw std::runtime_error("fopencookie failed");
  }
  return Stream(file);
}

Bytes BmpBuilder::Build() const {
  Bytes info;  // the information header, biSize first
  // A 12-byte core header with 16-bit width and height and no compression fields.
  if (os2Core) {
    Put32(info, biSize.value_or(12));
    Put16(info, std::uint32_t(width));
    Put16(info, std::uint32_t(height));
    Put16(info, biPlanes.value_or(1));
    Put16(info, bitCount);
  } else {
    // headerBytes both pads and truncates: the resize below cuts a headerTail that does not fit,
    // or fills with zeros up to the size.
    const std::uint32_t size = headerBytes.value_or(std::uint32_t(40 + headerTail.size()));
    Put32(info, biSize.value_or(size));
    Put32(info, std::uint32_t(width));
    Put32(info, std::uint32_t(height));
    Put16(info, biPlanes.value_or(1));
    Put16(info, bitCount);
    Put32(info, compression);
    Put32(info, biSizeImage.value_or(std::uint32_t(pixels.size())));
    // The two resolution fields, in pixels per metre.
    Put32(info, 2835);
    Put32(info, 2835);
    Put32(info, biClrUsed.value_or(std::uint32_t(palette.size())));
    // The important-colours field, left at zero.
    Put32(info, 0);
    info.insert(info.end(), headerTail.begin(), headerTail.end());
    info.resize(size, 0);
  }
  const std::uint32_t entryBytes = os2Core ? 3 : 4;
  const std::uint32_t extra = std::uint32_t(info.size() + entryBytes * palette.size() +
                                            4 * masks.size() + gap.size());
  // The pixel offset is the 14-byte file header plus everything before the pixels. A 40-byte
  // header with no palette, masks or gap gives 54.
  const std::uint32_t offBits = bfOffBits.value_or(14 + extra);
  Bytes out;
  Put16(out, bfType.value_or(0x4D42));
  Put32(out, bfSize.value_or(std::uint32_t(14 + extra + pixels.size())));
  Put16(out, 0);
  Put16(out, 0);
  Put32(out, offBits);
  out.insert(out.end(), info.begin(), info.end());
  for (std::uint32_t rgb : palette) {  // blue, green, red (, 0)
    Put32(out, rgb);
    // A core palette uses 3-byte entries, so the fourth byte is dropped.
    if (os2Core) out.pop_back();
  }
  for (std::uint32_t mask : masks) Put32(out, mask);
  out.insert(out.end(), gap.begin(), gap.end());
  // An overridden offset larger than the headers is padded with zeros. A smaller one leaves the
  // pixels directly after the gap.
  if (out.size() < offBits) out.resize(offBits, 0);
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

Bytes V5Tail(std::uint32_t red, std::uint32_t green, std::uint32_t blue, std::uint32_t alpha,
             std::uint32_t colourSpace, std::uint8_t calibration) {
  Bytes tail;
  for (std::uint32_t v : {red, green, blue, alpha, colourSpace}) Put32(tail, v);
  tail.resize(tail.size() + 48, calibration);  // end points, gamma
  // 5 fields of 4 bytes, 48 calibration bytes and 16 zero bytes make 84, which after the 40-byte
  // base header gives a 124-byte header.
  tail.resize(84, 0);                          // intent, profile offset and size, reserved
  return tail;
}

// Encodes bottom-up rows as pairs of run length and value, each run at most 255 pixels. A row of
// 300 equal pixels, for example, becomes runs of 255 and 45.
Bytes EncodeRunLength(int bits, std::int32_t width, std::int32_t height,
                      const std::function<std::uint32_t(int x, int y)>& index) {
  Bytes out;
  for (int y = height - 1; y >= 0; --y) {
    for (int x = 0; x < width;) {
      const std::uint32_t v = index(x, y);
      int run = 1;
      while (x + run < width && run < 255 && index(x + run, y) == v) ++run;
      out.push_back(std::uint8_t(run));
      // At 4 bits the index goes in both nibbles, so every pixel of the run gets it.
      out.push_back(std::uint8_t(bits == 8 ? v : (v << 4 | v)));
      x += run;
    }
    // Each row ends with the end-of-line pair, and the whole image ends with the end-of-bitmap
    // pair below.
    out.push_back(0);
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(1);
  return out;
}

Bytes EncodeRows(int bitCount, std::int32_t width, std::int32_t height,
                 const std::function<std::uint32_t(int x, int y)>& value, bool topDown) {
  // Each row is zero-filled to the length RowLength gives, so the padding bytes stay zero.
  const std::size_t rowLength = RowLength(std::uint32_t(width), std::uint32_t(bitCount));
  Bytes out;
  out.reserve(rowLength * std::size_t(height));
  for (int stored = 0; stored < height; ++stored) {
    // Bottom-up by default: the first stored row is the last picture row.
    const int y = topDown ? stored : height - 1 - stored;
    Bytes row(rowLength, 0);
    for (int x = 0; x < width; ++x) {
      const std::uint32_t v = value(x, y);
      switch (bitCount) {
        case 1:
          // Sub-byte depths pack the leftmost pixel into the most significant bits.
          row[x / 8] |= std::uint8_t((v & 1) << (7 - x % 8));
          break;
        case 2:
          row[x / 4] |= std::uint8_t((v & 3) << (6 - 2 * (x % 4)));
          break;
        case 4:
          row[x / 2] |= std::uint8_t((v & 15) << (x % 2 == 0 ? 4 : 0));
          break;
        case 8:
          row[x] = std::uint8_t(v);
          break;
        // 16, 24 and 32-bit values are stored low byte first, so 0xRRGGBB becomes blue, green,
        // red.
        case 16:
          row[2 * x] = v & 0xFF;
          row[2 * x + 1] = (v >> 8) & 0xFF;
          break;
        case 24:
          row[3 * x] = v & 0xFF;
          row[3 * x + 1] = (v >> 8) & 0xFF;
          row[3 * x + 2] = (v >> 16) & 0xFF;
          break;
        case 32:
          for (int b = 0; b < 4; ++b) row[4 * x + b] = (v >> (8 * b)) & 0xFF;
          break;
        default:
          throw std::invalid_argument("EncodeRows: unsupported depth");
      }
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

Bytes BuildPnm(const std::string& header, const Bytes& samples) {
  Bytes out(header.begin(), header.end());
  out.insert(out.end(), samples.begin(), samples.end());
  return out;
}

void FillPicture(KRgb& picture, std::int32_t width, std::int32_t height, std::int32_t bitCount,
                 const std::function<std::uint32_t(int x, int y)>& rgb) {
  for (KPlane* plane : {&picture.Red, &picture.Green, &picture.Blue}) {
    // Frees the planes with the old Height before it is overwritten, since freeing is given the
    // row count.
    KRgb::FreePlane(*plane, picture.Height);
    *plane = nullptr;
  }
  picture.Width = width;
  picture.Height = height;
  picture.BitCount = bitCount;
  picture.Red = KRgb::AllocPlane(width, height);
  picture.Green = KRgb::AllocPlane(width, height);
  picture.Blue = KRgb::AllocPlane(width, height);
  // If any plane fails to allocate, the function throws with the new size already set.
  if (!picture.Red || !picture.Green || !picture.Blue) throw std::bad_alloc();
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::uint32_t v = rgb(x, y);
      picture.Red[y][x] = (v >> 16) & 0xFF;
      picture.Green[y][x] = (v >> 8) & 0xFF;
      picture.Blue[y][x] = v & 0xFF;
    }
}

std::uint32_t PixelAt(const KRgb& picture, int x, int y) {
  return (std::uint32_t{picture.Red[y][x]} << 16) | (std::uint32_t{picture.Green[y][x]} << 8) |
         picture.Blue[y][x];
}

// Falls back to /tmp when TMPDIR is unset or empty.
TempDir::TempDir() : TempDir([] {
  const char* base = std::getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp");
}()) {}

TempDir::TempDir(const std::string& base) {
  std::string pattern = base + "/quelvan-test-XXXXXX";
  // mkdtemp fills in the X characters in place, so the pattern becomes the created path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Errors are collected and ignored, so destruction never throws.
TempDir::~TempDir() {
  std::error_code ignored;
  // Give back write permission first, so that read-only test folders go too.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  // Each directory gets read, write and search permission back when it is visited, before the
  // iterator descends into it. Symlinks are skipped so their targets are left alone.
  for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored))
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored))
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

// Lists names of the top level only, sorted, and throws on error.
std::vector<std::string> TempDir::List() const {
  std::vector<std::string> names;
  for (auto& entry : std::filesystem::directory_iterator(path_))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // The stream state after the write catches both a failed open and a short write.
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The file is written under the given name in a fresh folder, which is removed once Load returns.
int LoadBytes(KRgb& picture, const Bytes& bytes, const std::string& name) {
  const TempDir dir;
  const std::string path = dir.File(name);
  WriteFile(path, bytes);
  return picture.Load(path.c_str());
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// at() throws std::out_of_range when fewer than four bytes remain.
std::uint32_t U32At(const Bytes& bytes, std::size_t offset) {
  return std::uint32_t(bytes.at(offset)) | std::uint32_t(bytes.at(offset + 1)) << 8 |
         std::uint32_t(bytes.at(offset + 2)) << 16 | std::uint32_t(bytes.at(offset + 3)) << 24;
}

std::uint16_t U16At(const Bytes& bytes, std::size_t offset) {
  return std::uint16_t(bytes.at(offset) | bytes.at(offset + 1) << 8);
}

Bytes ThreeColourBmp(std::int32_t width, std::int32_t height) {
  BmpBuilder b;
  b.width = width;
  b.height = height;
  // (x + y) % 3 times 0x402010 gives 0, 0x402010 or 0x804020, so the three colours form diagonal
  // stripes.
  b.pixels = EncodeRows(24, width, height, [](int x, int y) { return std::uint32_t((x + y) % 3) * 0x402010u; });
  return b.Build();
}

std::string AsText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Returns every entry below the folder, directories included, as a sorted path relative to the
// folder.
std::vector<std::string> Tree(const std::string& folder) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    paths.push_back(entry.path().lexically_relative(folder).string());
  std::sort(paths.begin(), paths.end());
  return paths;
}
