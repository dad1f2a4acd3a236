// Processes that open-or-create one pool at the same moment all end up on one complete pool.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "quorlane.h"
#include "support/temp_dir.h"

namespace {

constexpr int kProcesses = 4;

// Waits on `gate` (released when its write end closes), then opens or creates `name` with a
// size of its own, appends once and reports the size it found. Exit status 0 on success.
[[noreturn]] void racer(const std::string& dir, const std::string& name, int index, int gate,
                        int report) {
  char byte;
  if (::read(gate, &byte, 1) != 0) ::_exit(10);
  qrln_client* client = nullptr;
  qrln_pool* pool = nullptr;
  qrln_error* err = nullptr;
  if (qrln_client_new(dir.c_str(), &client, nullptr) != 0) ::_exit(11);
  if (qrln_pool_open_or_create(client, name.c_str(), 65536u * (index + 1), &pool, &err) != 0) {
    ::_exit(20 + (err != nullptr ? err->code : 0));
  }
  struct qrln_pool_info info;
  if (qrln_pool_info(pool, &info, nullptr) != 0) ::_exit(12);
  uint64_t seq = 0;
  if (qrln_pool_append_json_seq(pool, reinterpret_cast<const uint8_t*>("{}"), 2, nullptr, 0, 0,
                                &seq, nullptr, nullptr) != 0) {
    ::_exit(13);
  }
  if (::write(report, &info.file_size, sizeof info.file_size) != sizeof info.file_size) ::_exit(14);
  qrln_pool_free(pool);
  qrln_client_free(client);
  ::_exit(0);
}

// Scratch pools ("….new") whose creation the watch saw since the last call.
int scratch_creations(int watch) {
  int count = 0;
  alignas(inotify_event) char buf[8192];
  for (;;) {
    ssize_t n = ::read(watch, buf, sizeof buf);
    if (n <= 0) return count;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      std::string file = ev->len > 0 ? ev->name : "";
      if ((ev->mask & IN_CREATE) && file.size() > 4 && file.ends_with(".new")) ++count;
      p += sizeof(inotify_event) + ev->len;
    }
  }
}

TEST(OpenOrCreateRace, EveryRacerOpensTheOnePublishedPool) {
  qrl::test_support::TempDir dir;
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);

  // Rounds until two racers were seen building a pool at once, and a few beyond.
  int contested = 0;
  for (int round = 0; round < 60 && !(contested > 0 && round >= 10); ++round) {
    const std::string name = "race" + std::to_string(round);
    int gate[2], report[2];
    ASSERT_EQ(::pipe(gate), 0);
    ASSERT_EQ(::pipe(report), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcesses; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        ::close(report[0]);
        racer(dir.path(), name, i, gate[0], report[1]);
      }
      pids.push_back(pid);
    }
    ::close(gate[0]);
    ::close(report[1]);
    ::close(gate[1]);  // all racers go
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "racer exit status " << WEXITSTATUS(status) << " in round " << round;
    }
    std::vector<uint64_t> sizes(kProcesses, 0);
    ASSERT_EQ(::read(report[0], sizes.data(), sizes.size() * sizeof(uint64_t)),
              static_cast<ssize_t>(sizes.size() * sizeof(uint64_t)));
    ::close(report[0]);
    for (uint64_t size : sizes) EXPECT_EQ(size, sizes[0]) << "round " << round;

    qrln_client* client = nullptr;
    qrln_pool* pool = nullptr;
    ASSERT_EQ(qrln_client_new(dir.path().c_str(), &client, nullptr), 0);
    ASSERT_EQ(qrln_pool_open(client, name.c_str(), &pool, nullptr), 0);
    struct qrln_pool_info info;
    ASSERT_EQ(qrln_pool_info(pool, &info, nullptr), 0);
    EXPECT_EQ(info.message_count, static_cast<uint64_t>(kProcesses));
    EXPECT_EQ(info.file_size, sizes[0]);
    qrln_pool_free(pool);
    qrln_client_free(client);
    if (scratch_creations(watch) >= 2) ++contested;
  }
  ::close(watch);
  EXPECT_GT(contested, 0) << "no round had two racers creating at once";
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().string().ends_with(".new")) << entry.path();
  }
}

}  // namespace
