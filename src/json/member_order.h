// The name order of an object's members remembered per thread by the object's shape, since most
// objects a thread writes repeat the shapes it has met (the messages of one pool). A remembered
// order is a guess: the caller checks it with one comparison a member before using it, so a
// collision of shapes costs a sort and never a wrong text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace qrl {

// Folds one member name into an object's shape: its length, first and last 8 bytes.
inline uint64_t shape_step(uint64_t shape, std::string_view name) {
  uint64_t head = 0;
  uint64_t tail = 0;
  if (name.size() >= 8) {
    std::memcpy(&head, name.data(), 8);
    std::memcpy(&tail, name.data() + name.size() - 8, 8);
  } else {
    std::memcpy(&head, name.data(), name.size());
  }
  uint64_t h = (shape ^ head) * 0x9E3779B97F4A7C15ull;
  h = (h ^ (h >> 29) ^ tail ^ name.size()) * 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 32);
}

class MemberOrderCache {
 public:
  // Objects smaller than this sort faster than a look-up; larger ones are not kept, which bounds
  // the memory a thread holds to kSlots * kMaxMembers * 4 bytes (4 MiB, reached only by threads
  // that write objects that large).
  static constexpr size_t kMinMembers = 9;
  static constexpr size_t kMaxMembers = 65536;

  static MemberOrderCache& of_thread() {
    thread_local MemberOrderCache cache;
    return cache;
  }

  // The order remembered for an object of `n` members and this shape: for each place in name
  // order the member's place in walk order. Unchecked; null when none is kept.
  const uint32_t* find(uint64_t shape, size_t n) const {
    const Slot& s = slots_[shape % kSlots];
    return s.order != nullptr && s.shape == shape && s.n == n ? s.order.get() : nullptr;
  }

  // Room for the order of an object of this shape, to be filled by the caller; null when such
  // objects are not kept. Forgets what the slot held.
  uint32_t* remember(uint64_t shape, size_t n) {
    if (n < kMinMembers || n > kMaxMembers) return nullptr;
    Slot& s = slots_[shape % kSlots];
    if (s.cap < n) {
      s.order.reset(new uint32_t[n]);
      s.cap = n;
    }
    s.shape = shape;
    s.n = n;
    return s.order.get();
  }

 private:
  static constexpr size_t kSlots = 16;
  struct Slot {
    uint64_t shape = 0;
    size_t n = 0;
    size_t cap = 0;
    std::unique_ptr<uint32_t[]> order;
  };
  Slot slots_[kSlots];
};

}  // namespace qrl
