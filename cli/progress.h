// A progress bar on standard error, shown only when it is a terminal and the work is large.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qrl::cli {

class Progress {
 public:
  // `total` units of work (messages or bytes); shown when total >= `large`.
  Progress(std::string label, uint64_t total, uint64_t large);
  // Work of unknown size (input from a pipe): a count of `unit`s, shown from `large` on.
  struct Counting {
    std::string unit;
  };
  Progress(std::string label, Counting counting, uint64_t large);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void advance(uint64_t units = 1);
  // Removes the bar, leaving the terminal line clean.
  void finish();

 private:
  void draw();

  std::string label_;
  std::string unit_;   // set when counting
  uint64_t large_ = 0;
  uint64_t total_;
  uint64_t done_ = 0;
  bool shown_;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace qrl::cli
