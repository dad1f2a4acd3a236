// Running the quorlane command in a temporary directory, and editing pool files on purpose.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quorlane::cli_test {

struct Outcome {
  int status = -1;  // exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

using TempDir = qrl::test_support::TempDir;

// Runs the command with `args`, `input` on standard input and HOME set to `home` (unset when
// `home` is empty), and waits.
Outcome run_cli(const std::vector<std::string>& args, const std::string& input = "",
                const std::string& home = "/nonexistent");

// Starts the command with standard output and error going to files; `finish` waits for it.
struct Started {
  pid_t pid = -1;
  std::string out_path;
  std::string err_path;
};
Started start_cli(const std::vector<std::string>& args, const std::string& scratch_dir);
// The same with standard input read from `in_path` (a fifo, /dev/fd/N of a pipe).
Started start_cli(const std::vector<std::string>& args, const std::string& scratch_dir,
                  const std::string& in_path);
// Waits up to `timeout_ms`; kills the program when it is still running then.
Outcome finish(const Started& started, int timeout_ms);
// Waits up to `timeout_ms` until the program has written `count` whole lines to standard output
// and returns them (fewer when the time ran out or the program ended first).
std::vector<std::string> wait_for_lines(const Started& started, size_t count, int timeout_ms);
// Whether the program is still running (it is not reaped).
bool running(const Started& started);

// Runs the command with standard output on a terminal (a pseudo-terminal), and standard error
// too when `err_too`.
Outcome run_cli_on_terminal(const std::vector<std::string>& args, bool err_too = false,
                            const std::string& input = "");

std::vector<std::string> lines(const std::string& text);

// Little-endian fields of a file, read and written in place.
uint64_t read_u64(const std::string& path, uint64_t offset);
uint32_t read_u32(const std::string& path, uint64_t offset);
void write_u64(const std::string& path, uint64_t offset, uint64_t value);
void write_u32(const std::string& path, uint64_t offset, uint32_t value);
void write_bytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes);
uint8_t read_byte(const std::string& path, uint64_t offset);

}  // namespace quorlane::cli_test
