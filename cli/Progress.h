// A one-line progress bar for a terminal.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// "[#####---------------]  3/12 shots/a.bmp", cut to fit columns: the bar
// keeps a fifth of the width, and a long name loses its beginning to "...".
std::string RenderProgress(std::size_t done, std::size_t total, const std::string& current,
                           int columns);

// Draws the bar on a terminal, redrawing it in place.
class ProgressBar {
 public:
  // columns: the terminal's width.
  ProgressBar(std::FILE* terminal, int columns) : terminal_(terminal), columns_(columns) {}
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Show(std::size_t done, std::size_t total, const std::string& current);
  // Erases the bar, so that another line can take its place.
  void Clear();

 private:
  std::FILE* terminal_;
  int columns_;
  bool shown_ = false;
};
