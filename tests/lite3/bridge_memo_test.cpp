// The JSON conversion bridge keeps each thread's last conversion for retries; whatever the
// order of calls, it must answer exactly as a direct conversion into a zeroed buffer would.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lite3_support.h"

namespace qrl::lite3_test {
namespace {

// One conversion's result, with whatever a failure leaves undefined reset to fixed values, so that
// two results can be compared field by field.
struct Outcome {
    int rc;
    int err;  // errno on failure
    size_t used;
    Bytes buf;
};

// Runs the same text through the bridge or straight through the library. The two functions take
// their arguments in different orders.
Outcome convert(bool bridge, const std::string &json, size_t bufsz) {
    Outcome o{};
    // Both ways start from a zeroed buffer of the full size. The whole buffer is compared later,
    // so stray writes past the used length are noticed too.
    o.buf.assign(bufsz, 0);
    errno = 0;
    o.rc = bridge ? quorlane_lite3_json_dec(json.data(), json.size(), o.buf.data(), &o.used, bufsz)
                  : lite3_json_dec(o.buf.data(), &o.used, bufsz, json.data(), json.size());
    // A successful call may leave anything in errno, so it is kept for failures alone.
    o.err = o.rc < 0 ? errno : 0;
    if (o.rc < 0) o.used = 0;  // meaningless after a failure
    if (o.rc < 0) o.buf.clear();  // a failed conversion leaves no defined bytes
    return o;
}

void expect_same(const std::string &json, size_t bufsz) {
    Outcome direct = convert(false, json, bufsz);
    Outcome bridged = convert(true, json, bufsz);
    ASSERT_EQ(bridged.rc, direct.rc) << json << " bufsz " << bufsz;
    EXPECT_EQ(bridged.err, direct.err) << json << " bufsz " << bufsz;
    EXPECT_EQ(bridged.used, direct.used) << json << " bufsz " << bufsz;
    // Compared inside EXPECT_TRUE so that a mismatch does not print both buffers.
    EXPECT_TRUE(bridged.buf == direct.buf) << json << " bufsz " << bufsz;
}

// Builds valid JSON that may contain empty words, empty containers and repeated names.
std::string random_json(std::mt19937 &rng, int depth) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto word = [&] {
        std::string w;
        // The count is drawn once, in the initialiser; drawing it in the condition would change
        // the limit on each pass.
        for (int i = 0, n = pick(12); i < n; ++i) w.push_back(static_cast<char>('a' + pick(26)));
        return w;
    };
    // The first five cases are scalars. Below depth 3 no others can be picked, which ends the
    // recursion.
    switch (depth > 3 ? pick(5) : pick(7)) {
        case 0: return "null";
        case 1: return pick(2) ? "true" : "false";
        // The generator gives 32 bits, so subtracting 2^31 yields the range of a signed 32-bit
        // integer, negative numbers included.
        case 2: return std::to_string(static_cast<int64_t>(rng()) - (1ll << 31));
        case 3: return std::to_string(pick(1000)) + "." + std::to_string(pick(1000));
        case 4: return "\"" + word() + "\"";
        case 5: {
            std::string s = "[";
            for (int i = 0, n = pick(12); i < n; ++i) s += (i ? "," : "") + random_json(rng, depth + 1);
            return s + "]";
        }
        default: {
            std::string s = "{";
            for (int i = 0, n = pick(12); i < n; ++i) s += (i ? ",\"" : "\"") + word() + "\":" + random_json(rng, depth + 1);
            return s + "}";
        }
    }
}

TEST(Lite3JsonDecBridge, RetriesAndFreshCallsAnswerAsADirectConversion) {
    std::mt19937 rng(4242);
    // Broken and empty texts are mixed in, so a kept conversion is also followed by failures.
    std::vector<std::string> texts = {
        "{}", "[]", "{\"a\":1}", "[true]", "{\"\":null,\"\":1}", "{\"a\":", "not json", "",
        R"({"data":{"k":[1,2.5,"s"]},"meta":{"tags":["a","b"]}})",
    };
    for (int i = 0; i < 150; ++i) texts.push_back(random_json(rng, 0));
    for (const std::string &json : texts) {
        // The message layer's pattern: the same text with a doubling buffer until it fits.
        size_t cap = 2 * json.size() < 257 ? 256 : 2 * json.size();
        for (int attempt = 0; attempt < 12; ++attempt, cap *= 2) {
            expect_same(json, cap);
            // Repeats the size just tried, so the bridge is asked the same question twice in a
            // row. A full buffer is the one failure that a larger one can cure; others end the
            // loop.
            Outcome o = convert(true, json, cap);
            if (o.rc == 0 || o.err != ENOBUFS) break;
        }
        // Sizes around the exact length, and the smallest ones.
        Outcome big = convert(false, json, 1 << 20);
        if (big.rc == 0) {
            for (size_t sz : {big.used - 1, big.used, big.used + 1, big.used + 100}) expect_same(json, sz);
        }
        // One node takes 96 bytes, which is just enough for an empty document; 95 is too small for
        // any.
        expect_same(json, 96);
        expect_same(json, 95);
    }
}

TEST(Lite3JsonDecBridge, EachThreadKeepsItsOwnConversion) {
    const std::string a = R"({"data":{"x":1},"meta":{"tags":["a"]}})";
    const std::string b = R"({"data":{"y":[1,2,3]},"meta":{"tags":[]}})";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run. The texts are
        // captured by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The text alternates on each pass, and neighbouring threads start with different
                // ones, so a conversion shared between threads would soon give an answer for the
                // wrong text.
                const std::string &json = (i + t) % 2 ? a : b;
                Outcome direct = convert(false, json, 4096);
                Outcome bridged = convert(true, json, 4096);
                if (bridged.rc != 0 || bridged.buf != direct.buf) ADD_FAILURE() << "thread " << t;
            }
        });
    }
    for (auto &th : threads) th.join();
}

}  // namespace
}  // namespace qrl::lite3_test
