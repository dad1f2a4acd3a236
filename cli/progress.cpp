/*
 * Draws a progress line on standard error, rewriting it in place, and erases it at the end.
 * advance adds to done_ and calls draw at most once per 100 ms; draw shows a count when unit_ is
 * set, else a bar. Nothing is drawn unless standard error is a terminal, nor after finish clears
 * shown_.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace qrl::cli {
namespace {
constexpr int kBarWidth = 30;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
}  // namespace

Progress::Progress(std::string label, uint64_t total, uint64_t large)
    : label_(std::move(label)),
      total_(total),
      shown_(total >= large && isatty(STDERR_FILENO) == 1) {}

// The total is unknown here, so advance holds drawing back until done_ reaches large_.
Progress::Progress(std::string label, Counting counting, uint64_t large)
    : label_(std::move(label)),
      unit_(std::move(counting.unit)),
      large_(large),
      total_(0),
      shown_(isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() { finish(); }

void Progress::advance(uint64_t units) {
  done_ += units;
  if (!shown_ || done_ < large_) return;
  auto now = std::chrono::steady_clock::now();
  if (now - last_draw_ < kRedrawEvery) return;
  last_draw_ = now;
  draw();
}

void Progress::draw() {
  if (!unit_.empty()) {
    std::fprintf(stderr, "\r%s: %llu %s", label_.c_str(), static_cast<unsigned long long>(done_),
                 unit_.c_str());
    std::fflush(stderr);
    return;
  }
  uint64_t done = done_ < total_ ? done_ : total_;
  // With 50 of 200 done, 7 of 30 cells fill and 25% shows. A zero total counts as complete,
  // avoiding division by zero.
  int filled = total_ == 0 ? kBarWidth : static_cast<int>(done * kBarWidth / total_);
  char bar[kBarWidth + 1];
  for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kBarWidth] = '\0';
  std::fprintf(stderr, "\r%s [%s] %3d%%", label_.c_str(), bar,
               total_ == 0 ? 100 : static_cast<int>(done * 100 / total_));
  std::fflush(stderr);
}

void Progress::finish() {
  if (!shown_) return;
  shown_ = false;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

}  // namespace qrl::cli
