// Pool files from arbitrary bytes: opened, read by number and as streams, appended to and
// examined by the doctor. Nothing may crash or read outside the file, whatever the bytes.
//
// Input: first byte even: the rest is the whole file (padded to the header's size when
// short). Odd: a sound pool with messages, wrap and eviction behind it, mutated by the rest as
// (offset u16, byte) triples, the offsets aimed at the header fields, the index and the ring;
// with bit 1 also set, the mutations land after the pool and a stream are opened (the checks
// of opening saw a sound file), and the stream is stepped until its deadline.
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "doctor/pool_doctor.h"
#include "msg/message_decode.h"
#include "msg/stream.h"
#include "core/cursor.h"
#include "core/notify.h"
#include "core/pool.h"

namespace {

constexpr uint64_t kSoundSize = 16384;

// A sound pool image, made once: a ring that has wrapped and evicted.
const std::vector<uint8_t>& sound_pool() {
  static const std::vector<uint8_t> image = [] {
    std::vector<uint8_t> out;
    const std::string path = "/dev/shm/qrln-fuzz-sound-" + std::to_string(::getpid());
    {
      auto created = qrl::Pool::create(path, qrl::PoolOptions{kSoundSize, std::nullopt});
      if (created.ok()) {
        for (uint32_t i = 0; i < 60; ++i) {
          std::vector<uint8_t> payload(40 + (i * 97) % 900, static_cast<uint8_t>(i));
          (void)created->append_with_options(payload, qrl::AppendOptions{i, qrl::Durability::Fast});
        }
        auto bytes = created->mapped_bytes();
        out.assign(bytes.begin(), bytes.end());
      }
      ::sem_unlink(qrl::semaphore_name_for_path(path).data());
      ::unlink(path.c_str());
    }
    return out;
  }();
  return image;
}

using Damage = std::function<void()>;

// A stream opened before the damage, stepped until its short deadline ends it.
void drain_stream(std::optional<qrl::Stream>& stream) {
  if (!stream) return;
  for (int i = 0; i < 100000; ++i) {
    auto next = stream->next([](const qrl::FrameRef& f) { return qrl::message_from_frame(f); });
    if (next.ok() && !next->has_value()) return;
  }
}

void exercise(const std::string& path, const Damage& damage_after_open) {
  auto pool = qrl::Pool::open(path);
  if (!pool.ok()) return;
  std::optional<qrl::Stream> stream;
  if (damage_after_open) {
    qrl::StreamOptions options;
    options.timeout_ms = 5;
    auto opened = qrl::Stream::open(*pool, options);
    if (opened.ok()) stream.emplace(std::move(opened).value());
    damage_after_open();
    drain_stream(stream);
  }
  const qrl::PoolHeader h = pool->cached_header();
  (void)pool->info();
  // Reads by number around both ends of what the header names.
  for (uint64_t seq : {h.oldest_seq, h.oldest_seq + 1, h.newest_seq, h.newest_seq + 1, uint64_t{1}}) {
    auto frame = pool->get(seq);
    if (!frame.ok()) continue;
    std::vector<uint8_t> copy(frame->payload.begin(), frame->payload.end());
    (void)qrl::message_from_frame(*frame);
    (void)pool->recheck(*frame);
  }
  // Streams with small limits, from the tail and from the middle.
  for (qrl::Cursor cursor : {qrl::Cursor(), qrl::Cursor(h.head_off, h.newest_seq / 2)}) {
    for (int step = 0; step < 64; ++step) {
      auto next = cursor.next(*pool);
      if (!next.ok() || next->is_pending()) break;
      if (!next->is_frame()) continue;
      (void)qrl::message_from_frame(next->frame);
      if (!pool->recheck(next->frame).ok()) cursor.drop_torn_frame();
    }
  }
  const std::vector<uint8_t> payload(33, 0x5a);
  for (int i = 0; i < 3; ++i) (void)pool->append_with_options(payload, qrl::AppendOptions{});
  ::sem_unlink(qrl::semaphore_name_for_path(path).data());  // what the appends posted
  (void)qrl::run_doctor(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> image;
  std::vector<std::pair<size_t, uint8_t>> later;
  if ((data[0] & 1) == 0) {
    image.assign(data + 1, data + size);
    if (image.size() < 4096) image.resize(4096, 0);
  } else {
    image = sound_pool();
    if (image.empty()) return 0;
    for (size_t i = 1; i + 3 <= size; i += 3) {
      const size_t off = (size_t{data[i]} | size_t{data[i + 1]} << 8) % image.size();
      if (data[0] & 2) {
        later.emplace_back(off, data[i + 2]);
      } else {
        image[off] = data[i + 2];
      }
    }
  }
  const int fd = memfd_create("pool", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size())) {
    Damage damage;
    if (!later.empty()) {
      // Through the file: every mapping of it sees the bytes at once.
      damage = [&] {
        for (const auto& [off, byte] : later) (void)::pwrite(fd, &byte, 1, static_cast<off_t>(off));
      };
    }
    exercise("/proc/self/fd/" + std::to_string(fd), damage);
  }
  ::close(fd);
  return 0;
}
