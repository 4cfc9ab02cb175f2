/*
 * Manages the picture's three colour planes: AllocPlane builds a row-pointer array with one
 * zero-filled calloc per row, FreePlane releases the rows and then the array, and ReleasePlanes,
 * run by the destructor, frees each non-null plane using the current Height as its row count and
 * then nulls the pointer.
 */
#include "core/KRgb.h"

#include <cstdlib>
#include <initializer_list>

KRgb::KRgb() : Width(0), Height(0), BitCount(0), Red(nullptr), Green(nullptr), Blue(nullptr) {}

KRgb::~KRgb() { ReleasePlanes(); }

void KRgb::ReleasePlanes() {
  for (KPlane* plane : {&Red, &Green, &Blue}) {
    if (*plane != nullptr) {
      FreePlane(*plane, Height);
      *plane = nullptr;
    }
  }
}

KPlane KRgb::AllocPlane(std::int32_t width, std::int32_t height) {
  if (width < 0 || height < 0) return nullptr;
  // calloc checks count * size itself. Zero-sized requests ask for one
  // element so that a null result always means a refusal.
  auto* rows = static_cast<KPlane>(std::calloc(height > 0 ? height : 1, sizeof(std::uint8_t*)));
  if (rows == nullptr) return nullptr;
  for (std::int32_t y = 0; y < height; ++y) {
    rows[y] = static_cast<std::uint8_t*>(std::calloc(width > 0 ? width : 1, 1));
    if (rows[y] == nullptr) {
      // Only rows 0 to y-1 were allocated, so only those are freed before the array.
      FreePlane(rows, y);
      return nullptr;
    }
  }
  return rows;
}

void KRgb::FreePlane(KPlane plane, std::int32_t rows) {
  if (plane == nullptr) return;
  for (std::int32_t y = 0; y < rows; ++y) {
    std::free(plane[y]);
    plane[y] = nullptr;
  }
  std::free(plane);
}
