#include "cli/Progress.h"

#include <algorithm>

namespace {

// Display cells of UTF-8 text, counted as one per character.
std::size_t CharacterCount(const std::string& text) {
  return std::size_t(std::count_if(text.begin(), text.end(),
                                   [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The last `cells` characters of text, never starting inside a character.
std::string LastCharacters(const std::string& text, std::size_t cells) {
  std::size_t start = text.size();
  std::size_t taken = 0;
  while (start > 0 && taken < cells) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++taken;
  }
  return text.substr(start);
}

// A name fit for the terminal: control characters, which could move the
// cursor or start an escape sequence, become '?'.
std::string Printable(std::string name) {
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return name;
}

}  // namespace

std::string RenderProgress(std::size_t done, std::size_t total, const std::string& currentName,
                           int columns) {
  const std::string current = Printable(currentName);
  const std::size_t width = std::size_t(std::max(columns, 20)) - 1;  // the last column wraps on some terminals
  const std::size_t barCells = std::max<std::size_t>(width / 5, 10);
  const std::size_t filled = total == 0 ? barCells : barCells * std::min(done, total) / total;
  const std::string count = std::to_string(total);
  std::string doneText = std::to_string(done);
  doneText.insert(0, count.size() > doneText.size() ? count.size() - doneText.size() : 0, ' ');

  // Built by appending: GCC 12 at -O2 warns falsely (-Wrestrict) about
  // "[" + std::string(...).
  std::string line = "[";
  line.append(filled, '#').append(barCells - filled, '-').append("] ").append(doneText).append("/").append(count);
  if (line.size() + 1 >= width) return line.substr(0, width);
  const std::size_t room = width - line.size() - 1;
  line += ' ';
  if (CharacterCount(current) <= room) return line + current;
  if (room <= 3) return line + std::string(room, '.');
  return line + "..." + LastCharacters(current, room - 3);
}

void ProgressBar::Show(std::size_t done, std::size_t total, const std::string& current) {
  std::string text = "\r";
  text.append(RenderProgress(done, total, current, columns_)).append("\033[K");
  std::fputs(text.c_str(), terminal_);
  std::fflush(terminal_);
  shown_ = true;
}

void ProgressBar::Clear() {
  if (!shown_) return;
  std::fputs("\r\033[K", terminal_);
  std::fflush(terminal_);
  shown_ = false;
}
