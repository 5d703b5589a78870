// Extraction of planar regions from one set of points (a chunk): random seeds, growth, the
// connected-piece split, the quality test and the failure-rate stop, then the hand-over of
// small leftover pieces and single leftover points to the regions next to them.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "common/point_cloud.hpp"
#include "common/progress.hpp"
#include "common/spatial_index.hpp"
#include "growing/grow_params.hpp"
#include "growing/region_growing.hpp"

namespace planeseg {

/// Counters handed to the progress callback after every attempt and once at the end.
struct TesselRuntime {
  uint32_t attempts = 0;
  uint32_t failed = 0;
  float rolling_fail_rate = 0.0f;
  float failrate_threshold = 0.0f;
  uint32_t remaining = 0;
  uint32_t regions = 0;
  bool final = false;
};
using ExtractionProgress = std::function<void(const TesselRuntime&)>;

/// Outcomes of the most recent attempts (1 = failed); its rate counts once it is full.
class FailureWindow {
 public:
  /// The buffer grows with the attempts up to capacity, so a huge window (up to 2^32 - 1) costs
  /// memory only for the attempts actually made.
  explicit FailureWindow(uint32_t capacity) : capacity_(capacity) {}
  void push(uint8_t failed);
  bool full() const { return count_ >= capacity_; }
  float rate() const { return count_ == 0 ? 0.0f : static_cast<float>(fails_) / static_cast<float>(count_); }

 private:
  uint32_t capacity_ = 0;
  std::vector<uint8_t> buffer_;
  uint32_t count_ = 0;
  uint32_t fails_ = 0;
  uint32_t head_ = 0;
};

/// Label of a point of the set: a region index, or one of these.
constexpr int32_t kRemaining = -1;   ///< in no region, available for reassignment
constexpr int32_t kFailedSeed = -2;  ///< a seed that failed the gate: in no region and not remaining

/// The points of one extraction numbered locally: points[k] is the cloud index of local point k.
/// The lookup from cloud index to local number costs memory in proportion to the set, not to
/// the cloud: a direct table over the set's index span when that span is small next to the set
/// (clouds in spatial order make it so), an open-addressing hash table otherwise.
class PointSubset {
 public:
  static constexpr uint32_t kNotInSet = UINT32_MAX;
  /// points must be ascending cloud indices.
  explicit PointSubset(std::vector<uint32_t> points);
  PointSubset(const PointSubset&) = delete;
  PointSubset& operator=(const PointSubset&) = delete;

  const std::vector<uint32_t>& points() const { return points_; }
  std::size_t size() const { return points_.size(); }
  /// Whether local() reads a direct table: then every member lies in [base(), base() + span()).
  bool direct() const { return hashed_.empty(); }
  uint32_t base() const { return base_; }
  std::size_t span() const { return direct_.size(); }
  uint32_t local(uint32_t global) const {
    if (hashed_.empty()) {
      const uint32_t k = global - base_;  // wraps for indices below base_
      return k < direct_.size() ? direct_[k] : kNotInSet;
    }
    for (uint32_t h = slot_of(global);; h = (h + 1) & mask_) {
      const Slot& slot = hashed_[h];
      if (slot.global == global) return slot.local;
      if (slot.global == kNotInSet) return kNotInSet;
    }
  }

 private:
  struct Slot {
    uint32_t global = kNotInSet;
    uint32_t local = kNotInSet;
  };
  uint32_t slot_of(uint32_t global) const {
    return static_cast<uint32_t>((uint64_t{global} * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
  }

  std::vector<uint32_t> points_;
  uint32_t base_ = 0;
  std::vector<uint32_t> direct_;  ///< local number of cloud index base_ + k
  std::vector<Slot> hashed_;      ///< power-of-two size, at most half full
  uint32_t mask_ = 0;
  int shift_ = 0;
};

/// Regions of one extraction and the label of every point of its set (aligned with points()).
struct ExtractionResult {
  std::vector<uint32_t> points;
  std::vector<int32_t> labels;
  std::vector<PlaneRegion> regions;
};

/// Whether the region is large enough and its mean plane distance small enough to count the
/// attempt that made it as a success.
bool region_quality_ok(const PlaneRegion& region, const PointCloud& cloud, const GrowParams& params);

/// Segments the points of subset into regions. chunk_normals, when not null, holds one normal
/// per local point and takes precedence over the cloud's normals. The engine draws the seeds.
/// A cancel request stops the extraction at its next attempt or neighbour query: the regions
/// finished so far are returned, the unfinished one is dropped and leftovers are not absorbed.
/// With stable_seeds, seeds are not drawn by position in the available set but taken in a fixed
/// random order of the points (see seed_keys), so that a small change of the cloud changes the
/// seeds only where it happens.
ExtractionResult extract_regions(const PointCloud& cloud, const SpatialIndex& index, const PointSubset& subset,
                                 const GrowParams& params, std::mt19937& engine, const ExtractionProgress& progress,
                                 const std::vector<Vec3f>* chunk_normals, const CancelToken& cancel = CancelToken(),
                                 bool stable_seeds = false);

/// Seed order keys of stable_seeds: a hash of salt and the cube of side quantum (anchored at the
/// origin) that holds each point, so a key depends neither on the row order nor on the other
/// points, and scaling the cloud and quantum together keeps it (but at cube borders).
std::vector<uint64_t> seed_keys(const std::vector<Vec3f>& coords, const std::vector<uint32_t>& points, float quantum,
                                uint64_t salt);

}  // namespace planeseg
