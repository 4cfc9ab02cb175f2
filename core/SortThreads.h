// Helper threads for work that falls into independent pieces, such as the
// chains of one Shell sort pass.
//
// The helpers are made once per process, on first use, one fewer than the
// processors the process may run on (its affinity mask, so `taskset` is
// respected); the calling thread is always the last worker. A caller takes
// only the helpers that are idle at that moment and runs every piece nobody
// else took, so several callers at once never wait for each other and never
// start more threads than there are processors, apart from themselves.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

// The processors this process may run on, at least 1; read once, when first
// asked.
int SortProcessors();

// Work split over the processors is cut into this many pieces per processor,
// so that a helper held up elsewhere does not hold the whole up.
inline constexpr int kPiecesPerProcessor = 4;

// Runs piece(k) once for each k from 0 to count - 1, on the caller and on the
// idle helpers, and returns when every piece has returned. Pieces must not
// throw. In a child made by fork, where the helpers do not exist, the caller
// runs every piece itself.
void RunPieces(int count, void (*piece)(void* context, int k), void* context);

template <typename Piece>
void RunPieces(int count, Piece&& piece) {
  RunPieces(
      count, [](void* context, int k) { (*static_cast<std::remove_reference_t<Piece>*>(context))(k); },
      const_cast<void*>(static_cast<const void*>(&piece)));
}

// Runs rows(first, last) over row ranges that together cover 0 to height - 1
// once each. A picture of fewer than `minPixels` pixels, or a process with
// one processor, gets one call on the calling thread; otherwise the rows are
// shared out in kPiecesPerProcessor blocks per processor.
template <typename Rows>
void RunRowBlocks(std::int32_t width, std::int32_t height, std::int64_t minPixels, Rows&& rows) {
  const std::int64_t pixels = std::int64_t(std::max(width, 0)) * std::int64_t(std::max(height, 0));
  if (pixels < minPixels || SortProcessors() == 1) {
    rows(std::int32_t{0}, height);
    return;
  }
  const int blocks = std::min(height, SortProcessors() * kPiecesPerProcessor);
  RunPieces(blocks, [&](int k) {
    rows(std::int32_t(std::int64_t(height) * k / blocks), std::int32_t(std::int64_t(height) * (k + 1) / blocks));
  });
}
