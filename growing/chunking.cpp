#include "growing/chunking.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "common/geometry.hpp"
#include "common/parallel_ranges.hpp"

namespace planeseg {

void clamp_chunking_options(ChunkingOptions& o) {
  o.target_points_per_chunk = std::max<uint32_t>(o.target_points_per_chunk, 1);
  o.chunk_x = std::max<uint32_t>(o.chunk_x, 1);
  o.chunk_y = std::max<uint32_t>(o.chunk_y, 1);
  o.chunk_z = std::max<uint32_t>(o.chunk_z, 1);
  if (!(o.overlap_factor >= 2.5f)) o.overlap_factor = 2.5f;
}

GridCounts plan_grid(std::size_t n, const float extents[3], const ChunkingOptions& options) {
  GridCounts g;
  if (!options.enabled) return g;
  if (options.mode == "explicit") return {options.chunk_x, options.chunk_y, options.chunk_z};
  const double wanted = std::ceil(static_cast<double>(n) / static_cast<double>(options.target_points_per_chunk));
  const uint64_t target = std::max<uint64_t>(1, static_cast<uint64_t>(wanted));
  const float wx = std::max(extents[0], 0.001f), wy = std::max(extents[1], 0.001f), wz = std::max(extents[2], 0.001f);
  while (static_cast<uint64_t>(g.x) * g.y * g.z < target) {
    const float qx = wx / static_cast<float>(g.x), qy = wy / static_cast<float>(g.y), qz = wz / static_cast<float>(g.z);
    if (qz > std::max(qx, qy)) {
      ++g.z;
    } else if (qy > qx) {
      ++g.y;
    } else {
      ++g.x;
    }
  }
  return g;
}

namespace {

/// Cell coordinate along one axis, limited to [0, count - 1]; a quotient too large for the
/// integer type is limited the same way.
int64_t cell_of(double quotient, uint32_t count) {
  if (!(quotient > 0.0)) return 0;
  if (quotient >= static_cast<double>(count)) return static_cast<int64_t>(count) - 1;
  return static_cast<int64_t>(quotient);
}

/// floor of a single-precision quotient, as the margin range wants it.
double floor_quotient(float numerator, float size) { return std::floor(static_cast<double>(numerator / size)); }

/// a * b, or UINT64_MAX when the product does not fit: cell counts of huge grids must not wrap
/// (a wrapped count of 0 once sent a walk over 2^64 cells).
uint64_t saturating_product(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

struct GridCellHash {
  std::size_t operator()(const GridCell& c) const {
    uint64_t h = (uint64_t{c.x} << 32 | c.y) * 0x9E3779B97F4A7C15ull;
    h ^= (h >> 29) + uint64_t{c.z} * 0xBF58476D1CE4E5B9ull;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};

// Past this many cells per margin box (a grid finer than the margin) only occupied cells are
// visited, so that an explicit grid of 100000^3 on a small cloud stays cheap.
constexpr uint64_t kMaxMarginCells = 64;

}  // namespace

uint64_t CellRange::cells() const {
  uint64_t n = 1;
  for (int a = 0; a < 3; ++a) n = saturating_product(n, static_cast<uint64_t>(hi[a] - lo[a] + 1));
  return n;
}

namespace {
float coordinate(const Vec3f& p, int a) { return a == 0 ? p.x : (a == 1 ? p.y : p.z); }
}  // namespace

GridCell ChunkGrid::home_cell(const Vec3f& p) const {
  int64_t g[3];
  for (int a = 0; a < 3; ++a) g[a] = cell_of((coordinate(p, a) - lo[a]) / sizes[a], counts[a]);
  return GridCell{static_cast<uint32_t>(g[0]), static_cast<uint32_t>(g[1]), static_cast<uint32_t>(g[2])};
}

CellRange ChunkGrid::reach(const Vec3f& p, float distance) const {
  CellRange range{};
  for (int a = 0; a < 3; ++a) {
    const float x = coordinate(p, a);
    range.lo[a] = cell_of(floor_quotient((x - distance) - lo[a], sizes[a]), counts[a]);
    range.hi[a] = cell_of(floor_quotient((distance + x) - lo[a], sizes[a]), counts[a]);
  }
  return range;
}

uint64_t ChunkGrid::id(const GridCell& c) const {
  // Wrapping arithmetic on purpose: the id only seeds the chunk's random engine.
  return (uint64_t{c.x} * counts[1] + c.y) * counts[2] + c.z;
}

ChunkGrid chunk_grid(const BoundingBox& box, std::size_t n, float epsilon, const ChunkingOptions& options) {
  ChunkGrid g;
  g.box = box;
  const float extents[3] = {box.max.x - box.min.x, box.max.y - box.min.y, box.max.z - box.min.z};
  const GridCounts grid = plan_grid(n, extents, options);
  g.lo[0] = box.min.x, g.lo[1] = box.min.y, g.lo[2] = box.min.z;
  g.counts[0] = grid.x, g.counts[1] = grid.y, g.counts[2] = grid.z;
  for (int a = 0; a < 3; ++a) g.sizes[a] = extents[a] / static_cast<float>(g.counts[a]);
  g.margin = epsilon * options.overlap_factor;
  return g;
}

namespace {

/// The chunks of the finite points over the grid cut (plan_chunks).
std::vector<Chunk> chunks_on_grid(const std::vector<Vec3f>& coords, const std::vector<uint32_t>& finite,
                                  const ChunkGrid& cut) {
  const GridCounts grid{cut.counts[0], cut.counts[1], cut.counts[2]};
  auto cell_at = [](int64_t gx, int64_t gy, int64_t gz) {
    return GridCell{static_cast<uint32_t>(gx), static_cast<uint32_t>(gy), static_cast<uint32_t>(gz)};
  };

  std::unordered_map<GridCell, Chunk, GridCellHash> chunks;
  const uint64_t grid_cells = saturating_product(saturating_product(grid.x, grid.y), grid.z);
  chunks.reserve(std::min<uint64_t>(finite.size(), grid_cells));
  std::vector<GridCell> occupied;
  // Points in spatial order mostly fall into the chunk of the point before: that one is kept at
  // hand (the map's elements stay where they are as it grows).
  GridCell last_cell{};
  Chunk* last_chunk = nullptr;
  const auto chunk_at = [&](const GridCell& cell) -> Chunk& {
    if (!last_chunk || !(last_cell == cell)) last_cell = cell, last_chunk = &chunks[cell];
    return *last_chunk;
  };
  for (uint32_t i : finite) {
    const GridCell cell = cut.home_cell(coords[i]);
    Chunk& c = chunk_at(cell);
    if (c.home.empty()) occupied.push_back(cell);
    c.home.push_back(i);
  }

  for (uint32_t i : finite) {
    const CellRange range = cut.reach(coords[i], cut.margin);
    if (range.cells() <= kMaxMarginCells) {
      for (int64_t gx = range.lo[0]; gx <= range.hi[0]; ++gx)
        for (int64_t gy = range.lo[1]; gy <= range.hi[1]; ++gy)
          for (int64_t gz = range.lo[2]; gz <= range.hi[2]; ++gz) chunk_at(cell_at(gx, gy, gz)).members.push_back(i);
    } else {
      for (const GridCell& g : occupied)
        if (range.contains(g)) chunks[g].members.push_back(i);
    }
  }

  std::vector<Chunk> out;
  out.reserve(chunks.size());
  for (auto& [cell, c] : chunks) {
    c.cell = cell;
    c.id = cut.id(cell);
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const Chunk& a, const Chunk& b) { return a.cell < b.cell; });
  return out;
}

}  // namespace

std::vector<Chunk> plan_chunks(const std::vector<Vec3f>& coords, float epsilon, const ChunkingOptions& options) {
  std::vector<uint32_t> finite;
  finite.reserve(coords.size());
  for (std::size_t i = 0; i < coords.size(); ++i)
    if (is_finite(coords[i])) finite.push_back(static_cast<uint32_t>(i));
  if (finite.empty()) return {};
  return chunks_on_grid(coords, finite, chunk_grid(bounding_box(coords, finite), finite.size(), epsilon, options));
}

namespace {

/// Every chunk's local cloud, one point at a time over the whole grid: for grids finer than the
/// reach, whose reach boxes may span many cells.
std::vector<std::vector<uint32_t>> local_clouds_serial(const std::vector<Vec3f>& coords, const ChunkGrid& grid,
                                                       const std::vector<Chunk>& chunks, float reach) {
  std::vector<std::vector<uint32_t>> out(chunks.size());
  const auto find = [&chunks](const GridCell& cell) -> long {
    const auto it = std::lower_bound(chunks.begin(), chunks.end(), cell,
                                     [](const Chunk& c, const GridCell& g) { return c.cell < g; });
    return it != chunks.end() && it->cell == cell ? static_cast<long>(it - chunks.begin()) : -1;
  };
  for (std::size_t i = 0; i < coords.size(); ++i) {
    if (!is_finite(coords[i])) continue;
    const CellRange range = grid.reach(coords[i], reach);
    if (range.cells() <= kMaxMarginCells) {
      for (int64_t gx = range.lo[0]; gx <= range.hi[0]; ++gx)
        for (int64_t gy = range.lo[1]; gy <= range.hi[1]; ++gy)
          for (int64_t gz = range.lo[2]; gz <= range.hi[2]; ++gz) {
            const long c =
                find(GridCell{static_cast<uint32_t>(gx), static_cast<uint32_t>(gy), static_cast<uint32_t>(gz)});
            if (c >= 0) out[c].push_back(static_cast<uint32_t>(i));
          }
    } else {
      for (std::size_t c = 0; c < chunks.size(); ++c)
        if (range.contains(chunks[c].cell)) out[c].push_back(static_cast<uint32_t>(i));
    }
  }
  return out;
}

/// A chunk cell as one range of the cloud sees it: its members there and its local points.
struct CellPart {
  GridCell cell;
  std::size_t members = 0;
  std::vector<uint32_t> points;
  std::vector<uint8_t> roles;
};

}  // namespace

ChunkClouds plan_chunk_clouds(const std::vector<Vec3f>& coords, const ChunkGrid& grid, float ring,
                              std::size_t threads) {
  ChunkClouds out;
  const float reach = grid.margin + ring;
  // Cells a reach box can span along each axis (a rounding step more than the quotient says).
  uint64_t widest = 1;
  for (int a = 0; a < 3; ++a) {
    const double across = std::floor(2.0 * static_cast<double>(reach) / static_cast<double>(grid.sizes[a])) + 3.0;
    const double cells = std::isfinite(across) ? std::min(across, static_cast<double>(grid.counts[a])) : grid.counts[a];
    widest = saturating_product(widest, static_cast<uint64_t>(cells));
  }
  if (widest > kMaxMarginCells) {
    std::vector<uint32_t> finite;
    for (std::size_t i = 0; i < coords.size(); ++i)
      if (is_finite(coords[i])) finite.push_back(static_cast<uint32_t>(i));
    out.chunks = chunks_on_grid(coords, finite, grid);
    std::vector<std::vector<uint32_t>> locals = local_clouds_serial(coords, grid, out.chunks, reach);
    for (std::size_t c = 0; c < out.chunks.size(); ++c) {
      out.member_counts.push_back(out.chunks[c].members.size());
      out.chunks[c].members = std::vector<uint32_t>();
      out.chunks[c].home = std::vector<uint32_t>();
      out.pieces.emplace_back(1, std::move(locals[c]));
      out.roles.emplace_back(1);
    }
    return out;
  }

  // Every reach box spans few cells: each range of the cloud lists its points per cell on its
  // own, and a cell that some point's margin reaches is a chunk.
  const std::size_t n = coords.size();
  const std::size_t ranges = std::max<std::size_t>(1, std::min<std::size_t>(threads, n / 50000));
  const std::size_t share = (n + ranges - 1) / ranges;
  std::vector<std::vector<CellPart>> parts(ranges);
  parallel_ranges(ranges, ranges, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
      std::vector<CellPart>& mine = parts[r];
      std::unordered_map<GridCell, uint32_t, GridCellHash> slot_of;
      // Points in spatial order mostly reach the cells of the point before: their slots are kept.
      CellRange last_range{{-1, -1, -1}, {-2, -2, -2}};
      uint32_t slots[kMaxMarginCells];
      for (std::size_t i = r * share; i < std::min(n, (r + 1) * share); ++i) {
        const Vec3f& p = coords[i];
        if (!is_finite(p)) continue;
        const CellRange range = grid.reach(p, reach);
        if (!std::equal(range.lo, range.lo + 3, last_range.lo) || !std::equal(range.hi, range.hi + 3, last_range.hi)) {
          last_range = range;
          std::size_t k = 0;
          for (int64_t gx = range.lo[0]; gx <= range.hi[0]; ++gx)
            for (int64_t gy = range.lo[1]; gy <= range.hi[1]; ++gy)
              for (int64_t gz = range.lo[2]; gz <= range.hi[2]; ++gz) {
                const GridCell cell{static_cast<uint32_t>(gx), static_cast<uint32_t>(gy), static_cast<uint32_t>(gz)};
                const auto [it, added] = slot_of.try_emplace(cell, static_cast<uint32_t>(mine.size()));
                if (added) mine.push_back(CellPart{cell, 0, {}, {}});
                slots[k++] = it->second;
              }
        }
        // The point's roles in the chunks around it, as chunk_role gives them.
        const CellRange members = grid.reach(p, grid.margin);
        const GridCell home = grid.home_cell(p);
        const uint8_t overlap = members.cells() > 1 ? kRoleOverlap : 0;
        std::size_t k = 0;
        for (int64_t gx = range.lo[0]; gx <= range.hi[0]; ++gx)
          for (int64_t gy = range.lo[1]; gy <= range.hi[1]; ++gy)
            for (int64_t gz = range.lo[2]; gz <= range.hi[2]; ++gz) {
              CellPart& part = mine[slots[k++]];
              uint8_t role = kRolePresent;
              if (members.contains(part.cell)) {
                ++part.members;
                role |= kRoleMember | overlap | (home == part.cell ? kRoleHome : 0);
              }
              part.points.push_back(static_cast<uint32_t>(i));
              part.roles.push_back(role);
            }
      }
    }
  });

  // Cells in order, each with its parts in the order of the ranges.
  std::vector<std::pair<GridCell, std::pair<std::size_t, std::size_t>>> seen;
  for (std::size_t r = 0; r < ranges; ++r)
    for (std::size_t s = 0; s < parts[r].size(); ++s) seen.push_back({parts[r][s].cell, {r, s}});
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
    return a.first < b.first || (a.first == b.first && a.second < b.second);
  });
  for (std::size_t k = 0; k < seen.size();) {
    std::size_t end = k, members = 0;
    for (; end < seen.size() && seen[end].first == seen[k].first; ++end)
      members += parts[seen[end].second.first][seen[end].second.second].members;
    if (members > 0) {  // a cell that only the ring reaches is no chunk
      Chunk chunk;
      chunk.cell = seen[k].first;
      chunk.id = grid.id(chunk.cell);
      out.chunks.push_back(std::move(chunk));
      out.member_counts.push_back(members);
      std::vector<std::vector<uint32_t>>& pieces = out.pieces.emplace_back();
      std::vector<std::vector<uint8_t>>& roles = out.roles.emplace_back();
      for (std::size_t j = k; j < end; ++j) {
        CellPart& part = parts[seen[j].second.first][seen[j].second.second];
        pieces.push_back(std::move(part.points));
        roles.push_back(std::move(part.roles));
      }
    }
    for (std::size_t j = k; j < end; ++j) {
      parts[seen[j].second.first][seen[j].second.second].points = std::vector<uint32_t>();
      parts[seen[j].second.first][seen[j].second.second].roles = std::vector<uint8_t>();
    }
    k = end;
  }
  return out;
}

}  // namespace planeseg
