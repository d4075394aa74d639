#pragma once
// A byte trie for prefix search over token texts: which keys start a text.
// Filled once, then read from any number of threads.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvane::tokenizer {

class ByteTrie {
 public:
  ByteTrie() : nodes_(1) { root_.fill(-1); }

  // The first value given for a key stays. Call freeze() before searching.
  void insert(std::string_view key, std::uint32_t value) {
    if (!key.empty()) pending_.emplace_back(std::string(key), value);
  }

  // Builds the nodes breadth first from the sorted keys, so that each node's
  // edges sit together in byte order.
  void freeze() {
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    struct Range {
      std::int32_t node;
      std::size_t lo, hi, depth;
    };
    std::vector<Range> queue{{0, 0, pending_.size(), 0}};
    for (std::size_t q = 0; q < queue.size(); ++q) {
      Range r = queue[q];
      // The key that ends here sorts first; later equal keys lose.
      while (r.lo < r.hi && pending_[r.lo].first.size() == r.depth) {
        if (nodes_[r.node].value < 0) nodes_[r.node].value = pending_[r.lo].second;
        ++r.lo;
      }
      nodes_[r.node].first = static_cast<std::uint32_t>(edges_.size());
      for (std::size_t i = r.lo; i < r.hi;) {
        const auto b = static_cast<unsigned char>(pending_[i].first[r.depth]);
        std::size_t j = i;
        while (j < r.hi && static_cast<unsigned char>(pending_[j].first[r.depth]) == b) ++j;
        const auto child = static_cast<std::int32_t>(nodes_.size());
        nodes_.push_back({});
        edges_.push_back({b, child});
        if (r.node == 0) root_[b] = child;
        queue.push_back({child, i, j, r.depth + 1});
        i = j;
      }
      nodes_[r.node].count = static_cast<std::uint32_t>(edges_.size()) - nodes_[r.node].first;
      // Nodes with many children (the word-start marker's, say) get a
      // direct table: they are walked through at nearly every position.
      if (r.node != 0 && nodes_[r.node].count > 8 && dense_.size() < max_dense) {
        nodes_[r.node].dense = static_cast<std::int32_t>(dense_.size());
        dense_.emplace_back();
        dense_.back().fill(-1);
        for (std::uint32_t k = nodes_[r.node].first; k < edges_.size(); ++k) dense_.back()[edges_[k].byte] = edges_[k].child;
      }
    }
    pending_.clear();
    pending_.shrink_to_fit();
  }

  bool empty() const { return nodes_.size() == 1; }
  bool can_start(unsigned char b) const { return root_[b] >= 0; }

  // Calls f(length, value) for every key that is a prefix of s, shortest first.
  template <class F>
  void prefixes(std::string_view s, F&& f) const {
    std::int32_t node = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      node = child(node, static_cast<unsigned char>(s[i]));
      if (node < 0) return;
      if (nodes_[node].value >= 0) f(i + 1, static_cast<std::uint32_t>(nodes_[node].value));
    }
  }

  // The longest key that is a prefix of s: its length and value, or length 0.
  std::pair<std::size_t, std::uint32_t> longest(std::string_view s) const {
    std::pair<std::size_t, std::uint32_t> best{0, 0};
    prefixes(s, [&](std::size_t len, std::uint32_t value) { best = {len, value}; });
    return best;
  }

 private:
  struct Node {
    std::int64_t value = -1;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::int32_t dense = -1;  // index into dense_, or none
  };
  struct Edge {
    unsigned char byte;
    std::int32_t child;
  };

  std::int32_t child(std::int32_t node, unsigned char b) const {
    if (node == 0) return root_[b];
    const Node& n = nodes_[node];
    if (n.dense >= 0) return dense_[n.dense][b];
    const Edge* begin = edges_.data() + n.first;
    const Edge* end = begin + n.count;
    if (n.count <= 8) {
      for (const Edge* e = begin; e != end; ++e)
        if (e->byte == b) return e->child;
      return -1;
    }
    const Edge* e = std::lower_bound(begin, end, b, [](const Edge& x, unsigned char v) { return x.byte < v; });
    return e != end && e->byte == b ? e->child : -1;
  }

  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  std::array<std::int32_t, 256> root_;
  std::vector<std::array<std::int32_t, 256>> dense_;
  static constexpr std::size_t max_dense = 4096;  // 4 MiB of tables at most
  std::vector<std::pair<std::string, std::uint32_t>> pending_;
};

}  // namespace halvane::tokenizer
