/*
 * Notes SIGINT and SIGTERM in a process-wide flag while a watch lives, and puts the former
 * handlers back when it ends; the flag itself keeps its value.
 */
#include "interrupt.h"

#include <signal.h>

namespace qrl::cli {
namespace {

volatile sig_atomic_t seen = 0;
struct sigaction previous_int, previous_term;

void note(int sig) { seen = sig; }

}  // namespace

InterruptWatch::InterruptWatch() {
  struct sigaction sa{};
  sa.sa_handler = note;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a read waiting for input returns
  sigaction(SIGINT, &sa, &previous_int);
  sigaction(SIGTERM, &sa, &previous_term);
}

InterruptWatch::~InterruptWatch() {
  sigaction(SIGINT, &previous_int, nullptr);
  sigaction(SIGTERM, &previous_term, nullptr);
}

int InterruptWatch::signal_seen() { return seen; }

// SIGINT is 2, giving 130; SIGTERM is 15, giving 143.
int InterruptWatch::exit_status() { return 128 + seen; }

}  // namespace qrl::cli
