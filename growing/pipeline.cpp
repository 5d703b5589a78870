#include "growing/pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <malloc.h>
#endif

#include "common/elapsed.hpp"
#include "common/geometry.hpp"
#include "common/log_lines.hpp"
#include "common/parallel_ranges.hpp"
#include "common/spatial_order.hpp"
#include "growing/extraction.hpp"
#include "growing/reassign.hpp"
#include "growing/stages.hpp"

namespace planeseg {

void print_tessel_line(const std::string& text) { write_log_line("[tessel] " + text); }

namespace {

/// Gives the allocator's free pages (of every thread's pool) back to the system.
void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

/// What a chunk hands to reconciliation, and its home points (their chunk-local region labels
/// are written straight into the cloud's labels: no two chunks share a home point).
struct ChunkOutcome {
  ChunkSummary summary;
  std::vector<uint32_t> home;
};

/// The pieces one after another (freed on the way).
template <class T>
std::vector<T> joined(std::vector<std::vector<T>>& pieces) {
  std::vector<T> out;
  if (pieces.size() == 1) {
    out = std::move(pieces[0]);
  } else {
    std::size_t count = 0;
    for (const auto& piece : pieces) count += piece.size();
    out.reserve(count);
    for (const auto& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  }
  pieces = std::vector<std::vector<T>>();
  return out;
}

/// The threads a run works on: one per hardware thread, or fewer when options ask for fewer.
std::size_t worker_threads(const SegmentOptions& options) {
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  return options.max_threads ? std::min(options.max_threads, hardware) : hardware;
}

class ChunkRunner {
 public:
  ChunkRunner(const PointCloud& cloud, const ChunkGrid& grid, const SegmentOptions& options,
              const std::vector<Chunk>& chunks, std::vector<std::vector<std::vector<uint32_t>>>& locals,
              std::vector<std::vector<std::vector<uint8_t>>>& roles, const std::vector<std::size_t>& member_counts,
              std::vector<ChunkOutcome>& results, std::vector<int32_t>& labels, TesselProgressState* progress,
              const CancelToken& cancel)
      : cloud_(cloud),
        grid_(grid),
        options_(options),
        chunks_(chunks),
        locals_(locals),
        roles_(roles),
        member_counts_(member_counts),
        results_(results),
        labels_(labels),
        progress_(progress),
        cancel_(cancel) {}

  /// Runs every chunk on a pool of at most one worker per hardware thread (more only add memory
  /// and contention); rethrows the first chunk exception afterwards.
  void run() {
    const std::size_t cap = worker_threads(options_);
    const std::size_t workers = std::min<std::size_t>(cap, chunks_.size());
    // Fewer chunks than threads: each chunk's normals are shared out among the idle ones.
    normal_threads_ = std::max<std::size_t>(1, cap / std::max<std::size_t>(1, chunks_.size()));
    // Several workers take the largest chunks first, so that none is left to run alone at the end.
    order_.resize(chunks_.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    if (workers > 1) {
      std::vector<std::size_t> sizes(chunks_.size(), 0);
      for (std::size_t i = 0; i < sizes.size(); ++i)
        for (const auto& piece : locals_[i]) sizes[i] += piece.size();
      std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
    }
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      try {
        threads.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // the system runs no more threads now: the started workers share the chunks
      }
    }
    if (threads.empty()) work();
    for (auto& t : threads) t.join();
    if (first_error_) std::rethrow_exception(first_error_);
  }

 private:
  void work() {
    for (std::size_t k = next_.fetch_add(1); k < chunks_.size(); k = next_.fetch_add(1)) {
      if (cancel_.requested()) return;
      try {
        segment_chunk(order_[k]);
      } catch (...) {
        keep_error(std::current_exception());
      }
    }
  }

  void keep_error(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(error_mutex_);
    if (!first_error_) first_error_ = error;
  }

  void segment_chunk(std::size_t i) {
    if (options_.before_chunk) options_.before_chunk(i);
    const Chunk& chunk = chunks_[i];
    if (progress_) progress_->start_chunk(i, static_cast<int64_t>(member_counts_[i]));

    // The chunk's own cloud, as a caller holding only these points would build it.
    std::vector<uint32_t> points = joined(locals_[i]);
    std::vector<uint8_t> roles = joined(roles_[i]);
    PointCloud local;
    local.coords = gather(cloud_.coords, points);
    if (options_.provided_normals) local.normals = gather(cloud_.normals, points);
    if (roles.size() != points.size()) {  // not found along with the plan
      const float ring = ring_distance(options_.grow);
      roles.resize(points.size());
      for (std::size_t k = 0; k < points.size(); ++k) roles[k] = chunk_role(grid_, chunk.cell, local.coords[k], ring);
    }

    ExtractionProgress report;
    if (progress_) {
      report = [this, i](const TesselRuntime& r) {
        if (!r.final && r.attempts % 25 != 0) return;
        progress_->publish_chunk(i, r.attempts, r.regions, r.remaining, r.rolling_fail_rate, r.failrate_threshold,
                                 r.final);
      };
    }
    ChunkSegment segment = segment_chunk_points(local, roles, options_, chunk.id, normal_threads_, cancel_, report);
    ChunkOutcome& outcome = results_[i];
    for (const auto& region : segment.regions) {
      outcome.summary.centroid.push_back(region.centroid);
      outcome.summary.normal.push_back(region.normal);
    }
    outcome.summary.home_sums = std::move(segment.home_sums);
    for (std::size_t k = 0; k < points.size(); ++k) {
      const int32_t l = segment.labels[k];
      if ((roles[k] & kRoleHome) != 0) {
        outcome.home.push_back(points[k]);
        labels_[points[k]] = l;
      }
      if (l >= 0 && (roles[k] & kRoleOverlap) != 0)
        outcome.summary.claims.emplace_back(points[k], static_cast<uint32_t>(l));
    }

    const std::size_t n = chunks_.size();
    const std::size_t k = finished_.fetch_add(1) + 1;
    const std::size_t step = std::max<std::size_t>(1, n / 10);
    if (k == 1 || k == n || k % step == 0) {
      std::lock_guard<std::mutex> lock(print_mutex_);
      print_tessel_line("Stage 3/6: segmented chunks " + std::to_string(k) + "/" + std::to_string(n));
    }
    if (progress_) {
      progress_->finish_chunk(i);
      progress_->add(1);
    }
  }

  const PointCloud& cloud_;
  const ChunkGrid& grid_;
  const SegmentOptions& options_;
  const std::vector<Chunk>& chunks_;
  std::vector<std::vector<std::vector<uint32_t>>>& locals_;
  std::vector<std::vector<std::vector<uint8_t>>>& roles_;
  const std::vector<std::size_t>& member_counts_;
  std::vector<ChunkOutcome>& results_;
  std::vector<int32_t>& labels_;
  TesselProgressState* progress_;
  const CancelToken& cancel_;
  std::size_t normal_threads_ = 1;
  std::vector<std::size_t> order_;  ///< the chunks in the order workers take them
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> finished_{0};
  std::mutex print_mutex_;
  std::mutex error_mutex_;
  std::exception_ptr first_error_;
};

}  // namespace

namespace {

/// Stages 1 to 5; index_for_reassignment is called only when the global hand-over runs, after
/// the chunks' own data is gone, so a whole-cloud index made there does not add to the peak.
SegmentResult run_stages(const PointCloud& cloud, const std::function<const SpatialIndex&()>& index_for_reassignment,
                         const SegmentOptions& options, TesselProgressState* progress) {
  SegmentResult out;
  const std::size_t n = cloud.size();
  const CancelToken cancel(options.cancellable ? progress : nullptr);
  out.labels.assign(n, -1);
  if (!options.provided_normals) print_tessel_line("Stage 1/6: normals will be computed inside chunk workers...");

  const std::size_t threads = worker_threads(options);
  std::size_t finite = 0;
  {
    const std::size_t ranges = std::max<std::size_t>(1, std::min<std::size_t>(threads, n / 100000));
    std::vector<std::size_t> counts(ranges, 0);
    const std::size_t share = (n + ranges - 1) / ranges;
    parallel_ranges(ranges, ranges, 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t t = first; t < last; ++t)
        for (std::size_t p = t * share; p < std::min(n, (t + 1) * share); ++p) counts[t] += is_finite(cloud.coords[p]);
    });
    for (std::size_t c : counts) finite += c;
  }
  const ChunkGrid grid =
      chunk_grid(bounding_box(cloud.coords, threads), finite, options.grow.epsilon, options.chunking);
  ChunkClouds plan = plan_chunk_clouds(cloud.coords, grid, ring_distance(options.grow), threads);
  std::vector<Chunk>& chunks = plan.chunks;
  std::vector<std::vector<std::vector<uint32_t>>>& locals = plan.pieces;
  std::vector<std::size_t>& member_counts = plan.member_counts;
  print_tessel_line("Stage 2/6: chunking prepared with " + std::to_string(chunks.size()) + " chunk(s)" +
                    (options.chunking.enabled ? "" : " (chunking disabled)"));
  if (chunks.empty()) {  // one empty chunk: the cloud has no finite point
    chunks.emplace_back();
    member_counts.push_back(0);
    locals.emplace_back(1);
    plan.roles.emplace_back(1);
  }
  out.num_chunks = chunks.size();

  if (progress) {
    // A cancellable run keeps a request made while it planned its chunks.
    if (options.cancellable)
      progress->restart(static_cast<int64_t>(chunks.size()) + 4);
    else
      progress->reset(static_cast<int64_t>(chunks.size()) + 4);
    ChunkStatus initial;
    initial.fail_threshold = 0.9;
    progress->init_chunks(chunks.size(), initial);
  }

  std::vector<ChunkOutcome> results(chunks.size());
  ChunkRunner(cloud, grid, options, chunks, locals, plan.roles, member_counts, results, out.labels, progress, cancel)
      .run();

  std::vector<ChunkSummary> summaries;
  summaries.reserve(results.size());
  std::size_t pre_merge = 0;
  for (auto& r : results) {
    pre_merge += r.summary.centroid.size();
    summaries.push_back(std::move(r.summary));
  }
  out.num_regions_pre_merge = pre_merge;
  chunks.clear();
  chunks.shrink_to_fit();
  if (progress) progress->add(1);
  // After a cancel request the regions are only renumbered, not merged.
  ChunkMergeOptions merge = options.merge;
  merge.enabled = merge.enabled && !cancel.requested();
  print_tessel_line(std::string("Stage 4/6: reconciliation ") + (merge.enabled ? "enabled" : "disabled"));
  Reconciled reconciled = reconcile_chunks(summaries, merge, options.grow.epsilon, threads);
  summaries.clear();
  // No two chunks share a home point: the chunks are relabelled side by side.
  parallel_ranges(results.size(), threads, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      for (uint32_t p : results[c].home)
        if (out.labels[p] >= 0) out.labels[p] = reconciled.merged[reconciled.first[c] + out.labels[p]];
      results[c].home = std::vector<uint32_t>();
    }
  });
  results.clear();
  std::vector<PlaneRegion>& regions = reconciled.regions;
  out.num_regions_post_merge = regions.size();
  if (progress) progress->add(1);
  // The chunks' memory was freed on the worker threads, whose allocator pools keep it; the
  // hand-over allocates on this thread. Handing the free pages back keeps the two from adding up.
  return_free_memory();

  print_tessel_line(std::string("Stage 5/6: global leftover reassignment ") +
                    (options.global_reassign ? "enabled" : "disabled"));
  if (options.global_reassign && !cancel.requested()) {
    // Clusters are numbered after every reconciled region, as a caller holding only the
    // leftovers' neighbourhood numbers them.
    reassign_neighbourhood(cloud, index_for_reassignment(), out.labels, regions, reconciled.sums, options.grow,
                           static_cast<int32_t>(regions.size()), cancel, worker_threads(options));
  }
  if (options.planes_only) {
    PlaneCheckOptions check;
    check.scan_noise = options.noise.value_or(0.0f);
    check.min_plane_rms = options.min_plane_rms;
    keep_planes_only(cloud.coords, out.labels, out.num_regions_post_merge, options.grow, check);
  }
  out.planes = plane_table(cloud.coords, out.labels, threads);
  if (progress) {
    progress->add(1);
    if (!cancel.requested()) progress->finish();
  }
  out.num_unassigned =
      static_cast<std::size_t>(std::count_if(out.labels.begin(), out.labels.end(), [](int32_t l) { return l < 0; }));
  return out;
}

}  // namespace

SegmentResult run_segmentation(const PointCloud& cloud, const SpatialIndex& index, const SegmentOptions& options,
                               TesselProgressState* progress) {
  return run_stages(
      cloud, [&index]() -> const SpatialIndex& { return index; }, options, progress);
}

SegmentResult segment_planar_regions_core(PointCloud cloud, const SegmentOptions& options,
                                          TesselProgressState* progress) {
  const auto start = std::chrono::steady_clock::now();
  // A cancellable run honours requests from here on (also those made while the index is built).
  if (options.cancellable && progress) progress->reset(0);
  const std::size_t threads = worker_threads(options);
  const std::vector<uint32_t> order = morton_order(cloud.coords, threads);
  cloud.coords = gather(cloud.coords, order, threads);
  if (options.provided_normals) cloud.normals = gather(cloud.normals, order, threads);
  // The global hand-over queries at the neighbour radius only: its index grids the points for it.
  std::unique_ptr<SpatialIndex> index;
  SegmentResult result = run_stages(
      cloud,
      [&]() -> const SpatialIndex& {
        index = std::make_unique<SpatialIndex>(cloud, options.grow.neighbor_radius2(), threads);
        return *index;
      },
      options, progress);
  result.labels = scatter_back(result.labels, order, threads);
  result.cancelled = progress != nullptr && progress->cancelled();
  result.elapsed_seconds = seconds_since(start);
  std::ostringstream line;
  line << "Stage 6/6: done in " << result.elapsed_seconds << "s";
  print_tessel_line(line.str());
  return result;
}

}  // namespace planeseg
