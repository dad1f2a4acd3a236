// Pools whose header is damaged while they are open: every call, of the library and of the
// command, ends (with a value or an error) within its deadline, or soon when it has none.
// Each runs in a child process under a watchdog: a call that spins is a failure, not a hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cli_support.h"
#include "quorlane.h"

namespace quorlane::cli_test {
namespace {

constexpr int kLimitMs = 5000;
constexpr uint64_t kPoolSize = 16384;

// Runs `body` in a child; fails when the child has not ended within kLimitMs (it is killed)
// or did not exit with status 0. The child's end closes the pipe, which is what we wait for.
void ends_in_time(const std::string& what, const std::function<void()>& body) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    body();
    ::_exit(0);
  }
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  int r;
  while ((r = ::poll(&p, 1, kLimitMs)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  if (r == 0) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_NE(r, 0) << what << ": still running after " << kLimitMs << " ms";
  if (r != 0) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": status " << status;
  }
}

void put_u64(int fd, uint64_t off, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  if (::pwrite(fd, b, 8, static_cast<off_t>(off)) != 8) ::_exit(3);
}

uint64_t get_u64(int fd, uint64_t off) {
  uint8_t b[8] = {};
  if (::pread(fd, b, 8, static_cast<off_t>(off)) != 8) ::_exit(3);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

// A small pool that has wrapped and evicted, made through the C interface.
void make_pool(const std::string& dir, const std::string& path) {
  qrln_client* client = nullptr;
  qrln_pool* pool = nullptr;
  ASSERT_EQ(qrln_client_new(dir.c_str(), &client, nullptr), 0);
  ASSERT_EQ(qrln_pool_create(client, path.c_str(), kPoolSize, &pool, nullptr), 0);
  for (int i = 0; i < 300; ++i) {
    const std::string json = "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(i % 90, 'x') + "\"}";
    ASSERT_EQ(qrln_pool_append_json_seq(pool, reinterpret_cast<const uint8_t*>(json.data()),
                                        json.size(), nullptr, 0, QRLN_DURABILITY_FAST, nullptr,
                                        nullptr, nullptr),
              0);
  }
  qrln_pool_free(pool);
  qrln_client_free(client);
}

std::vector<uint8_t> read_image(const std::string& path) {
  std::vector<uint8_t> image(kPoolSize);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(::pread(fd, image.data(), image.size(), 0), static_cast<ssize_t>(image.size()));
  ::close(fd);
  return image;
}

void write_image(const std::string& path, const std::vector<uint8_t>& image) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_EQ(::pwrite(fd, image.data(), image.size(), 0), static_cast<ssize_t>(image.size()));
  ::close(fd);
}

// Each call of the library, on handles opened before the damage.
struct Call {
  const char* name;
  void (*run)(qrln_pool* pool, qrln_stream* json_stream, qrln_stream* lite3_stream);
};

void drain(qrln_stream* stream, bool lite3) {
  // The stream's 100 ms deadline ends it; the bound on calls only keeps a broken one finite.
  for (int i = 0; i < 100000; ++i) {
    qrln_error* err = nullptr;
    int32_t r;
    if (lite3) {
      qrln_lite3_frame frame{};
      r = qrln_lite3_stream_next(stream, &frame, &err);
      if (r == 1) qrln_lite3_frame_free(&frame);
    } else {
      qrln_buf buf{};
      r = qrln_stream_next(stream, &buf, &err);
      if (r == 1) qrln_buf_free(&buf);
    }
    qrln_error_free(err);
    if (r == 0) return;
  }
}

const Call kCalls[] = {
    {"get",
     [](qrln_pool* pool, qrln_stream*, qrln_stream*) {
       for (uint64_t seq : {uint64_t{1}, uint64_t{150}, uint64_t{299}, uint64_t{300}, UINT64_MAX - 1}) {
         qrln_buf buf{};
         qrln_error* err = nullptr;
         if (qrln_pool_get_json(pool, seq, &buf, &err) == 0) qrln_buf_free(&buf);
         qrln_error_free(err);
       }
     }},
    {"find_time",
     [](qrln_pool* pool, qrln_stream*, qrln_stream*) {
       for (uint64_t t : {uint64_t{0}, uint64_t{1} << 62, UINT64_MAX}) {
         uint64_t seq = 0;
         qrln_error* err = nullptr;
         (void)qrln_pool_find_time(pool, t, &seq, &err);
         qrln_error_free(err);
       }
     }},
    {"info",
     [](qrln_pool* pool, qrln_stream*, qrln_stream*) {
       struct qrln_pool_info info {};
       qrln_error* err = nullptr;
       (void)qrln_pool_info(pool, &info, &err);
       qrln_error_free(err);
     }},
    {"append",
     [](qrln_pool* pool, qrln_stream*, qrln_stream*) {
       for (int i = 0; i < 3; ++i) {
         const std::string json = "{\"after\":" + std::to_string(i) + "}";
         qrln_error* err = nullptr;
         (void)qrln_pool_append_json_seq(pool, reinterpret_cast<const uint8_t*>(json.data()),
                                         json.size(), nullptr, 0, QRLN_DURABILITY_FAST, nullptr,
                                         nullptr, &err);
         qrln_error_free(err);
       }
     }},
    {"JSON stream", [](qrln_pool*, qrln_stream* s, qrln_stream*) { drain(s, false); }},
    {"lite3 stream", [](qrln_pool*, qrln_stream*, qrln_stream* s) { drain(s, true); }},
};

// Opens the pool and two streams with a deadline, damages the header through the file (the
// mappings see it at once), then makes the call.
void call_after_damage(const std::string& dir, const std::string& path, const Call& call,
                       const std::function<void(int fd)>& damage) {
  qrln_client* client = nullptr;
  qrln_pool* pool = nullptr;
  qrln_stream* json_stream = nullptr;
  qrln_stream* lite3_stream = nullptr;
  if (qrln_client_new(dir.c_str(), &client, nullptr) != 0 ||
      qrln_pool_open(client, path.c_str(), &pool, nullptr) != 0 ||
      qrln_stream_open(pool, 0, 0, 0, 0, 100, 1, &json_stream, nullptr) != 0 ||
      qrln_lite3_stream_open(pool, 200, 1, 0, 0, 100, 1, &lite3_stream, nullptr) != 0) {
    ::_exit(2);
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) ::_exit(2);
  damage(fd);
  call.run(pool, json_stream, lite3_stream);
  ::close(fd);
  qrln_stream_free(json_stream);
  qrln_stream_free(lite3_stream);
  qrln_pool_free(pool);
  qrln_client_free(client);
}

struct Damage {
  const char* what;
  void (*apply)(int fd);
};

constexpr uint64_t kRingSize = 48, kHead = 64, kTail = 72, kTailNext = 80, kOldest = 88, kNewest = 96;

const Damage kDamages[] = {
    {"newest at the largest number", [](int fd) {
       put_u64(fd, kOldest, 1);
       put_u64(fd, kNewest, UINT64_MAX);
     }},
    {"both bounds at the largest number", [](int fd) {
       put_u64(fd, kOldest, UINT64_MAX);
       put_u64(fd, kNewest, UINT64_MAX);
     }},
    {"a full ring of numbers from 1 to the largest", [](int fd) {
       put_u64(fd, kTail, get_u64(fd, kHead));
       put_u64(fd, kOldest, 1);
       put_u64(fd, kNewest, UINT64_MAX - 1);
     }},
    {"offsets past the ring", [](int fd) {
       const uint64_t past = get_u64(fd, kRingSize) + 8;
       put_u64(fd, kHead, past);
       put_u64(fd, kTail, past + 64);
       put_u64(fd, kTailNext, UINT64_MAX - 7);
     }},
    {"a ring reaching far past the file", [](int fd) { put_u64(fd, kRingSize, uint64_t{1} << 62); }},
    {"oldest above newest", [](int fd) {
       put_u64(fd, kOldest, 1000);
       put_u64(fd, kNewest, 10);
     }},
    {"an empty ring whose offsets differ", [](int fd) {
       put_u64(fd, kOldest, 0);
       put_u64(fd, kTail, get_u64(fd, kHead) ^ 8);
     }},
};

TEST(DamagedHeaderTest, EveryCallEndsInTime) {
  TempDir dir;
  const std::string path = dir.file("p.quorlane");
  make_pool(dir.path(), path);
  const std::vector<uint8_t> image = read_image(path);
  for (const Damage& d : kDamages) {
    for (const Call& call : kCalls) {
      write_image(path, image);
      ends_in_time(std::string(d.what) + ": " + call.name,
                   [&] { call_after_damage(dir.path(), path, call, d.apply); });
    }
    // The command opens the damaged file itself.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"doctor", path},
                                               {"info", path},
                                               {"get", path, "150"},
                                               {"get", path, "--last", "5"},
                                               {"export", path}}) {
      write_image(path, image);
      {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        d.apply(fd);
        ::close(fd);
      }
      const Outcome r = finish(start_cli(args, dir.path()), kLimitMs);
      EXPECT_NE(r.status, -1) << d.what << ": quorlane " << args[0] << " " << r.err;
    }
  }
}

// Random damage to the header and the ring of an open pool: streams still end at their
// deadline and reads end.
TEST(DamagedHeaderTest, RandomFlipsAfterOpeningNeverHangAStream) {
  TempDir dir;
  const std::string sound = dir.file("sound.quorlane");
  make_pool(dir.path(), sound);
  const std::vector<uint8_t> image = read_image(sound);
  std::mt19937_64 rng(150);
  const std::string path = dir.file("p.quorlane");
  for (int round = 0; round < 60; ++round) {
    std::vector<std::pair<uint64_t, uint8_t>> flips;
    const int count = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < count; ++i) {
      const uint64_t at = rng() % 2 ? 16 + rng() % 88 : rng() % kPoolSize;
      flips.emplace_back(at, static_cast<uint8_t>(1u << (rng() % 8)));
    }
    // A stream with a deadline every round, and one of the other calls in turn.
    for (const Call* call : {&kCalls[4], &kCalls[round % 4]}) {
      write_image(path, image);
      ends_in_time("round " + std::to_string(round) + ": " + call->name, [&] {
        call_after_damage(dir.path(), path, *call, [&](int fd) {
          for (const auto& [at, bit] : flips) {
            uint8_t b = 0;
            if (::pread(fd, &b, 1, static_cast<off_t>(at)) != 1) ::_exit(3);
            b ^= bit;
            if (::pwrite(fd, &b, 1, static_cast<off_t>(at)) != 1) ::_exit(3);
          }
        });
      });
    }
  }
}

}  // namespace
}  // namespace quorlane::cli_test
