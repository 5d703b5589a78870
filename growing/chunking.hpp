// Chunk planning: the cloud's box cut into a grid of cells; every occupied cell becomes a
// chunk holding its home points and, within a margin, the points around it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/geometry.hpp"
#include "common/point_cloud.hpp"

namespace planeseg {

struct ChunkingOptions {
  bool enabled = true;
  std::string mode = "auto";  ///< "explicit" selects chunk_x/y/z; anything else is automatic
  uint32_t target_points_per_chunk = 250000;
  uint32_t chunk_x = 1;
  uint32_t chunk_y = 1;
  uint32_t chunk_z = 1;
  float overlap_factor = 3.0f;  ///< margin = epsilon * overlap_factor
};

/// Calls visit(key, field) for every key of the chunking dictionary, in reading order.
template <class Visitor>
void visit_chunking_options(ChunkingOptions& o, Visitor&& visit) {
  visit("enabled", o.enabled);
  visit("mode", o.mode);
  visit("target_points_per_chunk", o.target_points_per_chunk);
  visit("chunk_x", o.chunk_x);
  visit("chunk_y", o.chunk_y);
  visit("chunk_z", o.chunk_z);
  visit("overlap_factor", o.overlap_factor);
}

/// Applies the lower bounds (counts at least 1, overlap at least 2.5; NaN takes the bound).
void clamp_chunking_options(ChunkingOptions& options);

/// A cell of the chunk grid; cells order by x, then y, then z.
struct GridCell {
  uint32_t x = 0, y = 0, z = 0;
  bool operator==(const GridCell& o) const { return x == o.x && y == o.y && z == o.z; }
  bool operator<(const GridCell& o) const { return x != o.x ? x < o.x : (y != o.y ? y < o.y : z < o.z); }
};

struct Chunk {
  GridCell cell;                  ///< the chunk's grid cell: distinct for distinct chunks, whatever the grid
  uint64_t id = 0;                ///< (g_x * n_y + g_y) * n_z + g_z modulo 2^64: the seed of the chunk's engine
  std::vector<uint32_t> home;     ///< points whose own cell this is, ascending
  std::vector<uint32_t> members;  ///< points whose margin box touches the cell (home included), ascending
};

struct GridCounts {
  uint32_t x = 1, y = 1, z = 1;
};

/// Grid counts for n points with the given box extents: (1,1,1) when disabled, the explicit
/// counts, or the automatic split of the longest cell edge until the target is met.
GridCounts plan_grid(std::size_t n, const float extents[3], const ChunkingOptions& options);

/// Inclusive range of grid cells along each axis.
struct CellRange {
  int64_t lo[3];
  int64_t hi[3];
  uint64_t cells() const;
  bool contains(const GridCell& c) const {
    return c.x >= lo[0] && c.x <= hi[0] && c.y >= lo[1] && c.y <= hi[1] && c.z >= lo[2] && c.z <= hi[2];
  }
};

/// The chunk grid over a box: where every point's home cell is and which cells its margin
/// reaches. Planning from a box and a count alone lets a caller that never holds the cloud (tiles
/// read from files) cut it exactly as the whole cloud would be cut.
struct ChunkGrid {
  BoundingBox box{};  ///< the planned box (also the box of the cloud's spatial order)
  float lo[3] = {0, 0, 0};
  float sizes[3] = {1, 1, 1};
  uint32_t counts[3] = {1, 1, 1};
  float margin = 0.0f;  ///< epsilon * overlap_factor

  GridCell home_cell(const Vec3f& p) const;
  /// Cells whose box lies within reach of p along every axis (reach = margin for membership).
  CellRange reach(const Vec3f& p, float distance) const;
  /// (g_x * n_y + g_y) * n_z + g_z modulo 2^64: the seed of the chunk's engine.
  uint64_t id(const GridCell& c) const;
};

/// The grid for n finite points inside box (the widened box of bounding_box).
ChunkGrid chunk_grid(const BoundingBox& box, std::size_t n, float epsilon, const ChunkingOptions& options);

/// The chunks of the cloud, ordered by cell (which is id order on grids of fewer than 2^64 cells). Points with a
/// non-finite coordinate belong to no chunk. An empty list for a cloud without finite points.
std::vector<Chunk> plan_chunks(const std::vector<Vec3f>& coords, float epsilon, const ChunkingOptions& options);

/// Role flags of a point in the local cloud of a chunk.
enum ChunkRole : uint8_t {
  kRolePresent = 1,  ///< in the local cloud: within the ring of the chunk's members
  kRoleMember = 2,   ///< within the margin of the chunk's cell: the chunk segments it
  kRoleHome = 4,     ///< in the chunk's cell: the chunk's label is the point's label
  kRoleOverlap = 8,  ///< a member of more than one chunk: its claims take part in reconciliation
};

/// The chunks of a cloud over its grid with the points of every chunk's local cloud: those whose
/// box of reach margin + ring touches the chunk's cell.
struct ChunkClouds {
  std::vector<Chunk> chunks;               ///< as plan_chunks gives them, but with home and members empty
  std::vector<std::size_t> member_counts;  ///< the size of each chunk's members
  /// Each chunk's local cloud (ascending cloud indices) in pieces that follow one another.
  std::vector<std::vector<std::vector<uint32_t>>> pieces;
  /// The role flags (ChunkRole) of those points in the chunk, in the same pieces; empty pieces
  /// where the roles were not found along (grids finer than the reach).
  std::vector<std::vector<std::vector<uint8_t>>> roles;
};

/// The chunks of plan_chunks (over grid, the grid it cuts the cloud by) and their local clouds,
/// in one pass over the points on up to threads threads; the outcome is the same for any count.
ChunkClouds plan_chunk_clouds(const std::vector<Vec3f>& coords, const ChunkGrid& grid, float ring, std::size_t threads);

}  // namespace planeseg
