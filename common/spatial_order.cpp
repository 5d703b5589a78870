#include "common/spatial_order.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "common/geometry.hpp"
#include "common/parallel_ranges.hpp"

namespace planeseg {
namespace {

/// Spreads the low 21 bits of v so that two zero bits follow each bit.
uint64_t spread_bits(uint64_t v) {
  v &= 0x1fffff;
  v = (v | v << 32) & 0x1f00000000ffffull;
  v = (v | v << 16) & 0x1f0000ff0000ffull;
  v = (v | v << 8) & 0x100f00f00f00f00full;
  v = (v | v << 4) & 0x10c30c30c30c30c3ull;
  v = (v | v << 2) & 0x1249249249249249ull;
  return v;
}

}  // namespace

uint64_t morton_code(uint64_t x, uint64_t y, uint64_t z) {
  return spread_bits(x) << 2 | spread_bits(y) << 1 | spread_bits(z);
}

std::vector<uint64_t> morton_codes(const std::vector<Vec3f>& coords, std::size_t threads) {
  return morton_codes(coords, bounding_box(coords, threads), threads);
}

MortonFrame::MortonFrame(const BoundingBox& box) : lo_{box.min.x, box.min.y, box.min.z} {
  const double span = std::max({static_cast<double>(box.max.x) - box.min.x, static_cast<double>(box.max.y) - box.min.y,
                                static_cast<double>(box.max.z) - box.min.z, 0.0});
  scale_ = span > 0 ? 2097151.0 / span : 0.0;
}

uint64_t MortonFrame::code(const Vec3f& p) const {
  if (!is_finite(p)) return UINT64_MAX;
  const double q[3] = {(p.x - lo_[0]) * scale_, (p.y - lo_[1]) * scale_, (p.z - lo_[2]) * scale_};
  uint64_t c[3];
  for (int a = 0; a < 3; ++a) c[a] = static_cast<uint64_t>(std::clamp(q[a], 0.0, 2097151.0));
  return morton_code(c[0], c[1], c[2]);
}

std::vector<uint64_t> morton_codes(const std::vector<Vec3f>& coords, const BoundingBox& box, std::size_t threads) {
  const MortonFrame frame(box);
  std::vector<uint64_t> codes(coords.size());
  parallel_ranges(coords.size(), threads, 100000, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) codes[i] = frame.code(coords[i]);
  });
  return codes;
}

bool coordinates_before(const Vec3f& a, const Vec3f& b) {
  if (a.x != b.x) return a.x < b.x;
  if (a.y != b.y) return a.y < b.y;
  return a.z < b.z;
}

namespace {

using Keyed = std::pair<uint64_t, uint32_t>;

// The order's parts: codes split by their highest differing bits into this many buckets, each
// small enough to be sorted in cache.
constexpr int kSplitBits = 11;
constexpr std::size_t kParts = std::size_t{1} << kSplitBits;
// Fewer points are sorted in one piece.
constexpr std::size_t kMinSplit = 4096;

/// Sorts the keys of the finite points, [first, last), all of whose codes lie in [low, high].
/// An MSD split by the highest differing kSplitBits bits of the codes on up to threads threads,
/// then each part sorted by before, the largest parts first. The order is unique (before is a
/// total order), so it is the same for any thread count.
template <class Before>
void sort_split(std::vector<Keyed>& keys, std::size_t threads, uint64_t low, uint64_t high, const Before& before) {
  const std::size_t n = keys.size();
  if (n < kMinSplit || low == high) {
    parallel_sort(keys.begin(), keys.end(), threads, before);
    return;
  }
  const int top = 63 - __builtin_clzll(low ^ high);
  const int shift = std::max(0, top + 1 - kSplitBits);
  const auto part_of = [&](std::size_t i) {
    return static_cast<std::size_t>((keys[i].first >> shift) - (low >> shift));
  };
  std::vector<Keyed> split(n);
  const std::vector<std::size_t> part_first =
      stable_buckets(n, kParts, threads, part_of, [&](std::size_t i, std::size_t k) { split[k] = keys[i]; });
  keys.swap(split);
  split = std::vector<Keyed>();

  std::vector<std::size_t> parts;
  for (std::size_t b = 0; b < kParts; ++b)
    if (part_first[b + 1] - part_first[b] > 1) parts.push_back(b);
  const auto size = [&](std::size_t b) { return part_first[b + 1] - part_first[b]; };
  std::sort(parts.begin(), parts.end(),
            [&](std::size_t a, std::size_t b) { return size(a) != size(b) ? size(a) > size(b) : a < b; });
  // A part holding most of the points (a few far outliers set the top bits) is split again
  // with the whole team before the others are shared out.
  std::size_t from = 0;
  if (!parts.empty() && threads > 1 && size(parts.front()) > n / 2) {
    const std::size_t b = parts.front();
    std::vector<Keyed> big(keys.begin() + static_cast<std::ptrdiff_t>(part_first[b]),
                           keys.begin() + static_cast<std::ptrdiff_t>(part_first[b + 1]));
    uint64_t big_low = UINT64_MAX, big_high = 0;
    for (const Keyed& k : big) big_low = std::min(big_low, k.first), big_high = std::max(big_high, k.first);
    sort_split(big, threads, big_low, big_high, before);  // its codes differ below shift only
    std::copy(big.begin(), big.end(), keys.begin() + static_cast<std::ptrdiff_t>(part_first[b]));
    from = 1;
  }
  std::atomic<std::size_t> next{from};
  parallel_ranges(threads, threads, 1, [&](std::size_t, std::size_t) {
    for (std::size_t k = next.fetch_add(1); k < parts.size(); k = next.fetch_add(1)) {
      const auto first = keys.begin() + static_cast<std::ptrdiff_t>(part_first[parts[k]]);
      const auto last = keys.begin() + static_cast<std::ptrdiff_t>(part_first[parts[k] + 1]);
      // Already in order (a cloud this function ordered before): no sort needed.
      if (!std::is_sorted(first, last, before)) std::sort(first, last, before);
    }
  });
}

}  // namespace

std::vector<uint32_t> morton_order(const std::vector<Vec3f>& coords, std::size_t threads) {
  const std::size_t n = coords.size();
  threads = std::max<std::size_t>(1, std::min(threads, n / kMinSplit + 1));
  const MortonFrame frame(bounding_box(coords, threads));
  // Per range of the input: the keys of its finite points, packed at the range's start, and
  // the lowest and highest code among them.
  const std::size_t ranges = threads;
  const std::size_t share = (n + ranges - 1) / ranges;
  std::vector<std::size_t> finite_in(ranges, 0);
  std::vector<uint64_t> lows(ranges, UINT64_MAX), highs(ranges, 0);
  std::vector<Keyed> keys(n);
  parallel_ranges(ranges, ranges, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
      std::size_t f = r * share;
      for (std::size_t i = r * share; i < std::min(n, (r + 1) * share); ++i) {
        if (!is_finite(coords[i])) continue;
        const uint64_t c = frame.code(coords[i]);
        keys[f++] = {c, static_cast<uint32_t>(i)};
        lows[r] = std::min(lows[r], c);
        highs[r] = std::max(highs[r], c);
      }
      finite_in[r] = f - std::min(n, r * share);
    }
  });
  std::size_t finite = 0;
  for (std::size_t r = 0; r < ranges; ++r) {
    const std::size_t from = std::min(n, r * share);
    if (from != finite) std::copy(keys.begin() + from, keys.begin() + from + finite_in[r], keys.begin() + finite);
    finite += finite_in[r];
  }
  keys.resize(finite);
  const uint64_t low = *std::min_element(lows.begin(), lows.end());
  const uint64_t high = *std::max_element(highs.begin(), highs.end());
  // Ties of the code go by the coordinates, so the order of distinct points does not depend on
  // the order they came in; only exact duplicates keep their input order. Non-finite points go
  // last, in their input order.
  const auto before = [&coords](const Keyed& a, const Keyed& b) {
    if (a.first != b.first) return a.first < b.first;
    const Vec3f &pa = coords[a.second], &pb = coords[b.second];
    if (coordinates_before(pa, pb)) return true;
    if (coordinates_before(pb, pa)) return false;
    return a.second < b.second;
  };
  std::vector<uint32_t> order(n);
  sort_split(keys, threads, low, high, before);
  parallel_ranges(finite, threads, 100000, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) order[k] = keys[k].second;
  });
  keys = std::vector<Keyed>();
  for (std::size_t i = 0, other = finite; other < n; ++i)
    if (!is_finite(coords[i])) order[other++] = static_cast<uint32_t>(i);
  return order;
}

}  // namespace planeseg
