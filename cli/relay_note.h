// The relay's notes beside a pool (the pool's path and ".relay"): one line per stream and
// source, "STREAM SOURCE POOL_SEQ STREAM_SEQ STREAM_CREATED_NS". relay --to keeps there where
// the stream stood; relay --from keeps, under the source "from:set-aside" (no --source takes a
// colon), the stream sequence of the last message it set aside, which the pool itself does not
// record, with the pool's newest number at the time. A line of a stream made again (another
// creation time) no longer applies.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace qrl::cli {

struct StateNote {
  uint64_t pool_seq = 0, stream_seq = 0;
  int64_t created_ns = 0;
};

inline constexpr const char* kSetAsideSource = "from:set-aside";

// A hint only: when the file cannot be read or written, callers go by what the stream and the
// pool hold.
class StateFile {
 public:
  StateFile(std::string path, std::string stream, std::string source)
      : path_(std::move(path)), key_(std::move(stream) + " " + std::move(source)) {}

  std::optional<StateNote> read() const {
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, key_.size() + 1, key_ + " ") != 0) continue;
      std::istringstream fields(line.substr(key_.size() + 1));
      StateNote n;
      if (fields >> n.pool_seq >> n.stream_seq >> n.created_ns) return n;
    }
    return std::nullopt;
  }

  // Replaces this key's line, keeping the others. A crash leaves the old file or the new one,
  // never a part: the new text is written and synced under a name of this process's own, then
  // renamed over the old.
  void write(const StateNote& n) const {
    std::ifstream in(path_);
    std::string line, text;
    while (std::getline(in, line)) {
      if (line.compare(0, key_.size() + 1, key_ + " ") != 0) text += line + "\n";
    }
    in.close();
    text += key_ + " " + std::to_string(n.pool_seq) + " " + std::to_string(n.stream_seq) + " " +
            std::to_string(n.created_ns) + "\n";
    const std::string tmp = path_ + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    const bool whole = done == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!whole || std::rename(tmp.c_str(), path_.c_str()) != 0) ::unlink(tmp.c_str());
  }

 private:
  std::string path_;
  std::string key_;
};

}  // namespace qrl::cli
