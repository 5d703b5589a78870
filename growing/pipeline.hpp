// segment_planar_regions without Python: chunk planning, parallel chunk segmentation,
// reconciliation and global leftover reassignment, with stage lines and progress.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/point_cloud.hpp"
#include "common/progress.hpp"
#include "common/spatial_index.hpp"
#include "growing/chunking.hpp"
#include "growing/grow_params.hpp"
#include "growing/plane_check.hpp"
#include "growing/reconcile.hpp"

namespace planeseg {

struct SegmentOptions {
  GrowParams grow;
  ChunkingOptions chunking;
  ChunkMergeOptions merge;
  bool local_reassign = true;
  bool global_reassign = true;
  bool planes_only = false;       ///< keep only labels that are planes (keep_planes_only)
  std::optional<uint32_t> seed;   ///< seeds every chunk's engine with (seed, chunk id) when set
  bool provided_normals = false;  ///< use cloud.normals; otherwise chunks estimate their own
  unsigned max_threads = 0;       ///< 0 (or more than the machine runs): one worker per hardware thread
  /// Whether the progress object's cancel request stops the run: workers leave their chunk at the
  /// next neighbour query, merging and reassignment are cut short, and the labels so far return.
  bool cancellable = false;
  /// Side of the cubes a cloud is thinned to before segmenting (one point per cube; the others
  /// take its label on its plane); 0 segments every point.
  float thinning_voxel = 0.0f;
  /// The scan's noise (a distance): planes_only keeps no plane whose RMS exceeds
  /// cloud_noise_factor times it. Absent, the noise of the regions' own cells serves.
  std::optional<float> noise;
  /// planes_only drops every label whose RMS distance to its plane is under this: on a camera
  /// that quantises depth, a layer of identical depth is not a surface. 0 keeps them.
  float min_plane_rms = 0.0f;
  /// Seeds are taken in a fixed random order of the points (keyed by the cube around each point)
  /// instead of drawn by position in the available set: a small change of the cloud, or its
  /// scaling, then changes the seeds only locally.
  bool stable_seeds = false;
  /// Called on the worker thread before each chunk is segmented (a test hook for failures).
  std::function<void(std::size_t chunk)> before_chunk;
};

/// Calls visit(key, field) for every key of the params dictionary that is not a growth key, in
/// reading order. "refine_unassigned" is the older name of "global_reassign_enabled", which is
/// read after it and so wins when both are given.
template <class Visitor>
void visit_segment_keys(SegmentOptions& o, Visitor&& visit) {
  visit("local_reassign_enabled", o.local_reassign);
  visit("refine_unassigned", o.global_reassign);
  visit("global_reassign_enabled", o.global_reassign);
  visit("seed", o.seed);
  visit("num_threads", o.max_threads);
  visit("planes_only", o.planes_only);
  visit("cancellable", o.cancellable);
  visit("thinning_voxel", o.thinning_voxel);
  visit("noise", o.noise);
  visit("min_plane_rms", o.min_plane_rms);
  visit("stable_seeds", o.stable_seeds);
}

struct SegmentResult {
  std::vector<int32_t> labels;
  std::size_t num_chunks = 0;
  std::size_t num_regions_pre_merge = 0;
  std::size_t num_regions_post_merge = 0;
  std::size_t num_unassigned = 0;
  PlaneTable planes;             ///< one plane per output label
  bool cancelled = false;        ///< the progress object asked to stop (stopped only when cancellable)
  double elapsed_seconds = 0.0;  ///< the whole run, the spatial ordering and the index included
};

/// Prints one "[tessel] ..." line to the native standard output and flushes it.
void print_tessel_line(const std::string& text);

/// Stages 1 to 5 of a segmentation over an indexed cloud (stage 1's line for provided normals is
/// the caller's: it comes before the normals are read). Each chunk is segmented over its own
/// local cloud (stages.hpp), so a cloud in the spatial order of segment_planar_regions_core gets
/// the labels of the stages called one by one on its parts. progress may be null. The first
/// exception of a chunk is rethrown after every chunk has finished. Without
/// options.cancellable a cancel request is only reported.
SegmentResult run_segmentation(const PointCloud& cloud, const SpatialIndex& index, const SegmentOptions& options,
                               TesselProgressState* progress);

/// The whole segment_planar_regions run over an owned cloud (with its normals when
/// options.provided_normals): points reordered along a Morton curve so neighbours sit close in
/// memory, one spatial index, stages 1 to 6 with their lines and timing; labels come back in
/// the cloud's own point order.
SegmentResult segment_planar_regions_core(PointCloud cloud, const SegmentOptions& options,
                                          TesselProgressState* progress);

}  // namespace planeseg
