// Ctrl-C and SIGTERM during bulk work: noted, not fatal, so that the command can say how far it
// got before it exits.
#pragma once

namespace qrl::cli {

// While alive, SIGINT and SIGTERM set a flag instead of ending the process, and interrupt a
// blocking read (no SA_RESTART), so that a loop over input lines stops at once.
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // The signal that arrived, 0 while none has.
  static int signal_seen();
  // The exit status after that signal: 128 + its number, as the shell reports a death by it.
  static int exit_status();
};

}  // namespace qrl::cli
