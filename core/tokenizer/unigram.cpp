// Unigram: the segmentation of a word with the highest total score (Viterbi
// over every vocabulary piece that starts at each character), unknown
// characters scoring below every piece and joined into one unknown token.
#include <algorithm>
#include <cstdio>
#include <limits>

#include "tokenizer/byte_trie.hpp"
#include "tokenizer/json_fields.hpp"
#include "tokenizer/model.hpp"
#include "tokenizer/unicode.hpp"
#include "util/error.hpp"

namespace halvane::tokenizer {

namespace {

using nlohmann::json;
namespace jf = json_fields;

constexpr double unk_penalty = 10.0;

class Unigram final : public Model {
 public:
  Unigram(std::vector<std::pair<std::string, double>> pieces, std::optional<std::uint32_t> unk_id, bool byte_fallback)
      : pieces_(std::move(pieces)), unk_id_(unk_id), byte_fallback_(byte_fallback) {
    if (unk_id_ && pieces_.empty()) throw Error("the vocabulary is empty but unk_id is set");
    if (unk_id_ && *unk_id_ >= pieces_.size()) throw Error("unk_id is outside the vocabulary");
    min_score_ = std::numeric_limits<double>::infinity();
    scores_.reserve(pieces_.size());
    for (std::size_t id = 0; id < pieces_.size(); ++id) {
      scores_.push_back(pieces_[id].second);
      ids_[pieces_[id].first] = static_cast<std::uint32_t>(id);
      min_score_ = std::min(min_score_, pieces_[id].second);
    }
    for (const auto& [piece, id] : ids_) trie_.insert(piece, id);
    trie_.freeze();
    if (byte_fallback_) {
      for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        if (auto it = ids_.find(std::string_view(name)); it != ids_.end()) byte_ids_[b] = it->second;
      }
    }
  }

  void tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
    const std::size_t size = word.size();
    if (size == 0) return;
    struct Best {
      double score = 0;
      std::int64_t starts_at = -1;
      std::uint32_t id = 0;
    };
    // Reused per thread: words are short and many.
    thread_local std::vector<Best> best;
    best.assign(size + 1, Best{});
    const double unk_score = min_score_ - unk_penalty;
    for (std::size_t at = 0; at < size;) {
      const double so_far = best[at].score;
      const std::size_t char_len = unicode::sequence_length(static_cast<unsigned char>(word[at]));
      bool single = false;
      trie_.prefixes(word.substr(at), [&](std::size_t len, std::uint32_t id) {
        Best& target = best[at + len];
        double candidate = scores_[id] + so_far;
        if (target.starts_at < 0 || candidate > target.score) target = {candidate, static_cast<std::int64_t>(at), id};
        if (len == char_len) single = true;
      });
      if (!single) {
        Best& target = best[at + char_len];
        double candidate = unk_score + so_far;
        if (target.starts_at < 0 || candidate > target.score) {
          if (!unk_id_) throw Error("Encountered an unknown token but `unk_id` is missing");
          target = {candidate, static_cast<std::int64_t>(at), *unk_id_};
        }
      }
      at += char_len;
    }
    // Walk back along the best path; runs of unknown characters become one
    // piece. A vocabulary piece's id is the node's; only an unknown run is
    // looked up by its text (for byte fallback).
    struct Step {
      std::size_t start, end;
      std::int64_t id;  // -1: an unknown run
    };
    thread_local std::vector<Step> steps;
    steps.clear();
    std::size_t end = size;
    std::size_t unk_end = 0;
    bool in_unk = false;
    while (end > 0) {
      const Best& node = best[end];
      auto start = static_cast<std::size_t>(node.starts_at);
      if (unk_id_ && node.id == *unk_id_) {
        if (!in_unk) unk_end = end;
        in_unk = true;
      } else {
        if (in_unk) steps.push_back({end, unk_end, -1});
        in_unk = false;
        steps.push_back({start, end, node.id});
      }
      end = start;
    }
    if (in_unk) steps.push_back({0, unk_end, -1});
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if (it->id >= 0)
        ids.push_back(static_cast<std::uint32_t>(it->id));
      else
        emit(word.substr(it->start, it->end - it->start), ids);
    }
  }

  std::size_t vocab_size() const override { return pieces_.size(); }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    auto it = ids_.find(token);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void emit(std::string_view piece, std::vector<std::uint32_t>& ids) const {
    if (auto it = ids_.find(piece); it != ids_.end()) {
      ids.push_back(it->second);
      return;
    }
    if (byte_fallback_) {
      bool all = true;
      for (unsigned char b : piece) all = all && byte_ids_[b].has_value();
      if (all) {
        for (unsigned char b : piece) ids.push_back(*byte_ids_[b]);
        return;
      }
    }
    if (!unk_id_) throw Error("Encountered an unknown token but `unk_id` is missing");
    ids.push_back(*unk_id_);
  }

  std::vector<std::pair<std::string, double>> pieces_;
  std::vector<double> scores_;  // pieces_' scores, dense for the search
  Vocab ids_;
  ByteTrie trie_;
  std::optional<std::uint32_t> unk_id_;
  bool byte_fallback_;
  double min_score_ = 0;
  std::optional<std::uint32_t> byte_ids_[256];
};

}  // namespace

std::unique_ptr<const Model> make_unigram(const json& j) {
  const json* v = jf::find(j, "vocab");
  if (!v || !v->is_array()) throw Error("missing field `vocab`");
  std::vector<std::pair<std::string, double>> pieces;
  pieces.reserve(v->size());
  for (const json& item : *v) {
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_number())
      throw Error("vocab entry " + std::to_string(pieces.size()) + " is not [piece, score]");
    pieces.emplace_back(item[0].get<std::string>(), item[1].get<double>());
  }
  std::optional<std::uint32_t> unk_id;
  if (auto u = jf::get_optional_unsigned(j, "unk_id")) {
    if (*u > UINT32_MAX) throw Error("unk_id is outside the vocabulary");
    unk_id = static_cast<std::uint32_t>(*u);
  }
  return std::make_unique<Unigram>(std::move(pieces), unk_id, jf::get_bool(j, "byte_fallback", false));
}

}  // namespace halvane::tokenizer
