// Every read is safe on damaged bytes: truncations at every length and random corruptions.
// Each case runs on an exact-size heap copy, so the sanitizer run catches any read past it.
#include <memory>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "lite3/lite3_support.h"

namespace qrl::lite3_test {
namespace {

// Errno values accepted when a read fails. ENOENT belongs here because kKeys holds names that a
// given container doesn't have.
const std::set<int> kReadErrors = {EINVAL, EFAULT, ENOENT, EBADMSG};
// A render looks up no name, so ENOENT is not accepted here. EIO covers values the text writer
// refuses, ENOMEM a failed allocation.
const std::set<int> kRenderErrors = {EINVAL, EFAULT, EBADMSG, EIO, ENOMEM};

// One item as a walk reports it. The key is compared by address, so two lists can match only if
// both came from the same buffer; it is null for an item without a name.
struct Item {
    const char *key;
    uint32_t key_len;
    size_t val_ofs;
};

// Mixes names from the corpus, such as k7 from its 30-member object, with the empty name, so
// lookups meet both hits and misses. Eight names over four depths bound the recursion in
// read_container to 1 + 8 + 64 + 512 = 585 containers.
const char *const kKeys[] = {"a", "b", "data", "meta", "tags", "", "k7", "bytes"};

// ASSERT needs a void function and leaves just that function, so the callers run on after a
// failure until a test checks HasFatalFailure.
void render(const uint8_t *buf, size_t len, size_t ofs) {
    for (bool pretty : {false, true}) {
        size_t n = 0;
        // Cleared before the call so that an errno left by an earlier failure can't satisfy the
        // check below.
        errno = 0;
        char *text = pretty ? quorlane_lite3_json_enc_pretty(buf, len, ofs, &n)
                            : quorlane_lite3_json_enc(buf, len, ofs, &n);
        if (text) {
            ASSERT_EQ(std::strlen(text), n);
            quorlane_lite3_free(text);
        } else {
            ASSERT_TRUE(kRenderErrors.count(errno)) << errno;
        }
    }
}

// Reads the container at ofs through every read path; recurses into containers it finds.
void read_container(const uint8_t *buf, size_t len, size_t ofs, int depth) {
    render(buf, len, ofs);
    uint32_t count = 0;
    errno = 0;
    // A refused count ends the visit: the lookups, index reads and walks below run on containers
    // whose count could be read.
    if (quorlane_lite3_count(buf, len, ofs, &count) < 0) {
        ASSERT_TRUE(kReadErrors.count(errno));
        return;
    }
    for (const char *key : kKeys) {
        errno = 0;
        uint8_t t = quorlane_lite3_get_type(buf, len, ofs, key);
        if (t == LITE3_TYPE_INVALID) {
            ASSERT_TRUE(kReadErrors.count(errno)) << errno;
        }
        size_t v = 0;
        errno = 0;
        if (quorlane_lite3_get_val_ofs(buf, len, ofs, key, &v) < 0) {
            ASSERT_TRUE(kReadErrors.count(errno)) << errno;
        } else {
            ASSERT_LT(v, len);
            // Ties the two lookups together: the type returned for a name must be the byte stored
            // at the offset returned for it, even where damage has changed that byte.
            ASSERT_EQ(buf[v], t);
            // A damaged offset can lead a container back to itself, so the descent stops at depth
            // 3, counting the root as 0.
            if (depth < 3 && (t == LITE3_TYPE_OBJECT || t == LITE3_TYPE_ARRAY))
                read_container(buf, len, v, depth + 1);
        }
    }
    // The count comes from the bytes and may be huge after damage, hence the cap at 48. Objects
    // are read by index too; there a refusal with a listed errno is fine.
    for (uint32_t i = 0; i < std::min<uint32_t>(count, 48); i++) {
        uint8_t t = 0;
        errno = 0;
        if (quorlane_lite3_arr_get_type(buf, len, ofs, i, &t) < 0)
            ASSERT_TRUE(kReadErrors.count(errno)) << errno;
        else
            ASSERT_LE(t, 7);
    }
    // The iterator, and lite3_walk against it: the same items, and a failure at the same place.
    constexpr size_t kMaxSteps = 2000;
    std::vector<Item> stepped, walked;
    // Stays -1 when create fails, which makes -1 the expected result of lite3_walk as well.
    int r = -1;
    lite3_iter_state it;
    if (lite3_iter_create_impl(buf, len, ofs, &it) == 0) {
        for (;;) {
            lite3_key_view key = {0, 0, nullptr};
            size_t v;
            // The size is tested first, so at 2000 items the loop ends with r still 1 and takes no
            // further step. The bound matters because shared nodes can yield far more items than
            // the buffer has bytes.
            if (stepped.size() == kMaxSteps || (r = lite3_iter_next(buf, len, &it, &key, &v)) != 1) break;
            ASSERT_LT(v, len);
            if (key.chars != nullptr) {
                ASSERT_LE(reinterpret_cast<const uint8_t *>(key.chars) + key.length, buf + len);
            }
            stepped.push_back({key.chars, key.length, v});
        }
    }
    auto take = [](void *ctx, const char *key, uint32_t key_len, size_t v) {
        auto &items = *static_cast<std::vector<Item> *>(ctx);
        items.push_back({key, key_len, v});
        // The walk hands back a nonzero result of its function, and 2 can't be mistaken for its
        // own 0 (end) or -1 (failure).
        return items.size() == kMaxSteps ? 2 : 0;
    };
    const int walk = lite3_walk(buf, len, ofs, take, &walked);
    ASSERT_EQ(walk, stepped.size() == kMaxSteps ? 2 : r == 0 ? 0 : -1);
    ASSERT_EQ(walked.size(), stepped.size());
    for (size_t i = 0; i < walked.size(); i++) {
        ASSERT_EQ(walked[i].key, stepped[i].key) << i;
        ASSERT_EQ(walked[i].key_len, stepped[i].key_len) << i;
        ASSERT_EQ(walked[i].val_ofs, stepped[i].val_ofs) << i;
    }
    // lite3_walk_items against the walk: the same items, and with too little room it stops
    // where a function refusing item cap + 1 would (after that item's checks), with a failure
    // met before that point still a failure.
    for (const size_t cap : {size_t{0}, size_t{1}, size_t{5}, kMaxSteps}) {
        std::vector<Item> limited;
        auto take_up_to = [](void *ctx, const char *key, uint32_t key_len, size_t v) {
            auto &[items, cap] = *static_cast<std::pair<std::vector<Item>, size_t> *>(ctx);
            // Refuses the first item that doesn't fit. With cap 5, a container of five items gives
            // 0 because no sixth call comes; one of six gives 1 with five stored.
            if (items.size() == cap) return 1;
            items.push_back({key, key_len, v});
            return 0;
        };
        std::pair<std::vector<Item>, size_t> state{{}, cap};
        const int expected = lite3_walk(buf, len, ofs, take_up_to, &state);
        // The spare element gives a real pointer even for cap 0.
        std::vector<lite3_item> stored(cap + 1);
        // A start value that must be overwritten: the count is compared after a failure too, where
        // it has to equal the number of items taken before the failure.
        size_t count = 99;
        errno = 0;
        const int got = lite3_walk_items(buf, len, ofs, stored.data(), cap, &count);
        ASSERT_EQ(got, expected) << cap;
        if (got < 0) {
            ASSERT_TRUE(kReadErrors.count(errno)) << errno;
        }
        ASSERT_EQ(count, state.first.size()) << cap;
        for (size_t i = 0; i < count; i++) {
            ASSERT_EQ(stored[i].key, state.first[i].key) << i;
            ASSERT_EQ(stored[i].key_len, state.first[i].key_len) << i;
            ASSERT_EQ(stored[i].val_ofs, state.first[i].val_ofs) << i;
        }
    }
}

void read_everything(const Bytes &doc, size_t len) {
    // Exactly len bytes on the heap: nothing past them is addressable.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[len ? len : 1]);
    std::memcpy(copy.get(), doc.data(), len);
    const uint8_t *buf = copy.get();
    errno = 0;
    if (quorlane_lite3_get_root_type(buf, len) == LITE3_TYPE_INVALID) {
        ASSERT_EQ(errno, EINVAL);
    }
    // A node takes 96 bytes, as does an empty document, so shorter copies get just the root type
    // check.
    if (len >= 96) read_container(buf, len, 0, 0);
}

std::vector<Bytes> corpus() {
    std::vector<Bytes> docs;
    std::string many = "{";
    // Gives "k0":[0],"k1":[1] and so on up to "k29":[29]; the closing brace is added in the list
    // below.
    for (int i = 0; i < 30; i++) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[" + std::to_string(i) + "]";
    const std::string texts[] = {
        R"({"a":1})",
        "[true]",
        R"({"data":{"x":[1,2.5,"s",null,false]},"meta":{"tags":["a","b"]}})",
        R"({"":null})",
        many + "}",
        "[" + std::string("1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,") + "[[{}]]]",
        "{\"" + std::string(70, 'L') + "\":\"" + std::string(40, 'v') + "\",\"b\":{\"a\":[]}}",
    };
    for (const std::string &t : texts) docs.push_back(from_json(t));
    // One with a bytes value, which JSON never produces.
    Builder b(512);
    uint8_t *v;
    // The size, 4 for the length word plus 5 for the data, leaves out the type byte, which goes to
    // v[0]. EXPECT is used because ASSERT can't leave a function that returns a value.
    EXPECT_EQ(lite3_set_impl(b.buf.data(), &b.len, 0, 512, "bytes", hk("bytes"), 4 + 5, &v), 0);
    v[0] = LITE3_TYPE_BYTES;
    const uint8_t payload[] = {5, 0, 0, 0, 1, 2, 3, 4, 5};
    std::memcpy(v + 1, payload, sizeof payload);
    EXPECT_EQ(b.set_i64("a", 7), 0);
    docs.push_back(b.doc());
    return docs;
}

TEST(Lite3Corruption, EveryTruncationIsSafe) {
    for (const Bytes &doc : corpus()) {
        // The bound is inclusive, so the last pass reads the whole undamaged document.
        for (size_t len = 0; len <= doc.size(); len++) {
            read_everything(doc, len);
            if (HasFatalFailure()) FAIL() << "length " << len << " of " << doc.size();
        }
    }
}

TEST(Lite3Corruption, RandomDamageIsSafe) {
    const std::vector<Bytes> docs = corpus();
    // With a fixed seed and an engine whose output the standard defines, the round number printed
    // on failure is enough to find the same damage again.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 4000; round++) {
        Bytes doc = docs[rng() % docs.size()];
        int edits = 1 + static_cast<int>(rng() % 6);
        for (int e = 0; e < edits; e++) {
            size_t at = rng() % doc.size();
            // Values 2 and 3 both reach default, so about half the edits hit a word field.
            switch (rng() % 4) {
            case 0:  // any byte
                doc[at] = static_cast<uint8_t>(rng());
                break;
            case 1:  // one bit
                doc[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            default: {  // an offset or size field near the interesting bounds
                // Rounds down to a word boundary, 103 to 100. A word cut by the end is left alone,
                // as at 108 in a document of 110 bytes.
                at &= ~size_t{3};
                if (at + 4 > doc.size()) break;
                // For 300 bytes: 300 itself, one of 292 to 299, one of 204 to 211 (204 being the
                // last offset with room for a 96-byte node), and a multiple of 96 up to 288,
                // besides zero, a random word and the largest word.
                uint32_t near[] = {0,
                                   static_cast<uint32_t>(doc.size()),
                                   static_cast<uint32_t>(doc.size() - 1 - rng() % 8),
                                   static_cast<uint32_t>(doc.size() - 96 + rng() % 8),
                                   static_cast<uint32_t>(96 * (rng() % 4)),
                                   static_cast<uint32_t>(rng()),
                                   0xFFFFFFFFu};
                put_u32(doc, at, near[rng() % 7]);
            }
            }
        }
        read_everything(doc, doc.size());
        if (HasFatalFailure()) FAIL() << "round " << round;
    }
}

TEST(Lite3Corruption, DamagedJsonTextIsRefusedCleanly) {
    const std::string seed = R"({"data":{"x":[1,2.5,"s\u0000",null,false,{"k":-3}]},"meta":{"tags":["a"]}})";
    std::mt19937 rng(7);
    // Reused across rounds, so leftovers of earlier conversions lie in it. It is ample for the
    // short seed, which is why ENOBUFS is not an accepted result.
    Bytes buf(4096);
    for (int round = 0; round < 1000; round++) {
        std::string text = seed;
        for (int e = 0; e < 3; e++) text[rng() % text.size()] = static_cast<char>(rng());
        text.resize(rng() % (text.size() + 1));
        size_t len = 0;
        errno = 0;
        // Damage can leave valid JSON, for instance a changed letter inside a string; that
        // document then goes through the same reads as the corpus.
        if (quorlane_lite3_json_dec(text.data(), text.size(), buf.data(), &len, buf.size()) == 0) {
            ASSERT_LE(len, buf.size());
            read_everything(buf, len);
        } else {
            ASSERT_EQ(errno, EINVAL) << text;
        }
    }
}

}  // namespace
}  // namespace qrl::lite3_test
