// Pictures made in code for the benchmarks: colour patterns with a known
// number of colours, and BMP files at the depths a writer of ours does not
// produce (16 and 32 bits).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class KRgb;

using RgbAt = std::function<std::uint32_t(int x, int y)>;

// Exactly min(n, width * height) distinct colours scattered over the picture
// (n at most 2^24). Colours are spread through the whole 24-bit range.
RgbAt ScatteredColors(std::uint32_t n);

// Something like a screenshot: flat panels and lines of text-like detail in
// at most n colours.
RgbAt ScreenshotColors(std::uint32_t n, std::uint32_t seed);

// Something like a plasma cloud of width x height pixels, colours in smooth
// runs as in real pictures. With n of 2 to 2^24 a smooth field is cut into n
// bands of as many colours, every one of them used; with n of 0 each channel
// is a smooth field of its own, which gives a blurred picture of very many
// colours. The picture is computed here, once.
RgbAt PlasmaColors(int width, int height, std::uint32_t n, std::uint32_t seed);

void FillPicture(KRgb& picture, int width, int height, int bitCount, const RgbAt& rgb);

// Writes an uncompressed bottom-up BMP at 16 (5-5-5), 24 or 32 bits.
bool WriteDirectBmp(const std::string& path, int width, int height, int bitCount, const RgbAt& rgb);

// Writes the picture at `bitCount` (1, 4, 8, 16, 24 or 32); palette depths go
// through the project's own writers.
bool WritePictureFile(const std::string& path, int width, int height, int bitCount, const RgbAt& rgb);
