#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace quallis {

// The last minute of analysis windows, for the pages' live charts: each
// window's peak level and, when it was above the squelch, the frequency heard
// (NaN otherwise). A fixed ring, so the detection loop never allocates for it;
// written and read under the program's lock.
class RecentWindows {
public:
    struct Window {
        long long seq = 0;  // 1, 2, 3, ... in the order read
        double time = 0;    // seconds since the epoch
        long long level = 0;
        double freq = std::nan("");
    };
    static constexpr std::size_t capacity = 300;  // 60 s of 0.2 s windows

    void add(double time, long long level) {
        ring_[std::size_t(next_ % capacity)] = Window{next_, time, level, std::nan("")};
        ++next_;
    }
    // The frequency heard in the newest window.
    void set_freq(double freq) {
        if (next_ > 1) ring_[std::size_t((next_ - 1) % capacity)].freq = freq;
    }
    // The windows still held that came after `seq`, oldest first.
    std::vector<Window> after(long long seq) const {
        std::vector<Window> out;
        const long long first = std::max(seq + 1, next_ - static_cast<long long>(capacity));
        for (long long s = std::max(first, 1LL); s < next_; ++s) out.push_back(ring_[std::size_t(s % capacity)]);
        return out;
    }

private:
    std::array<Window, capacity> ring_{};
    long long next_ = 1;
};

}  // namespace quallis
