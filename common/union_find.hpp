// Disjoint sets over dense ids 0..n-1 with union by rank and full path compression.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace planeseg {

class UnionFind {
 public:
  explicit UnionFind(std::size_t n) : parent_(n), rank_(n, 0) {
    for (std::size_t i = 0; i < n; ++i) parent_[i] = static_cast<uint32_t>(i);
  }

  uint32_t find(uint32_t x) {
    uint32_t root = x;
    while (parent_[root] != root) root = parent_[root];
    while (parent_[x] != root) {
      const uint32_t next = parent_[x];
      parent_[x] = root;
      x = next;
    }
    return root;
  }

  /// On equal ranks the root of a becomes the root of both.
  void unite(uint32_t a, uint32_t b) {
    uint32_t ra = find(a), rb = find(b);
    if (ra == rb) return;
    if (rank_[ra] < rank_[rb]) std::swap(ra, rb);
    parent_[rb] = ra;
    if (rank_[ra] == rank_[rb]) ++rank_[ra];
  }

  std::size_t size() const { return parent_.size(); }

 private:
  std::vector<uint32_t> parent_;
  std::vector<uint32_t> rank_;
};

/// Dense ids 0, 1, 2, ... for the sets of a UnionFind, in the order their members are first
/// asked for: the renumbering that follows every merge.
class DenseSetIds {
 public:
  explicit DenseSetIds(UnionFind& sets) : sets_(sets), id_of_root_(sets.size(), -1) {}

  int32_t operator()(uint32_t member) {
    int32_t& id = id_of_root_[sets_.find(member)];
    if (id < 0) id = next_++;
    return id;
  }
  /// The number of ids handed out.
  int32_t count() const { return next_; }

 private:
  UnionFind& sets_;
  std::vector<int32_t> id_of_root_;
  int32_t next_ = 0;
};

}  // namespace planeseg
