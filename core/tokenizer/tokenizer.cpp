#include "tokenizer/tokenizer.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tokenizer/added_tokens.hpp"
#include "tokenizer/json_fields.hpp"
#include "tokenizer/json_reader.hpp"
#include "tokenizer/model.hpp"
#include "tokenizer/normalizer.hpp"
#include "tokenizer/pre_tokenizer.hpp"
#include "tokenizer/unicode.hpp"
#include "util/error.hpp"
#include "util/json_text.hpp"

namespace halvane::tokenizer {

using nlohmann::json;
namespace jf = json_fields;

struct Tokenizer::Pipeline {
  std::unique_ptr<const Normalizer> normalizer;
  std::unique_ptr<const PreTokenizer> pre_tokenizer;
  std::unique_ptr<const Model> model;
  AddedTokens added;
  // Whether a pre-tokenizer asks if a word begins the text (Metaspace's
  // "first" scheme); only then is it worth working out.
  bool start_matters = false;
};

namespace {

std::optional<Tokenizer::Truncation> parse_truncation(const json& j) {
  if (j.is_null()) return std::nullopt;
  return with_context("invalid truncation", [&] {
    auto max = jf::get_optional_unsigned(j, "max_length");
    if (!max) throw Error("missing field `max_length`");
    std::string direction = jf::get_string(j, "direction", "Right");
    if (direction != "Left" && direction != "Right") throw Error("unknown direction: " + direction);
    return Tokenizer::Truncation{static_cast<std::size_t>(*max), direction == "Left"};
  });
}

std::optional<Tokenizer::Padding> parse_padding(const json& j) {
  if (j.is_null()) return std::nullopt;
  return with_context("invalid padding", [&] {
    Tokenizer::Padding p{};
    const json* strategy = jf::find(j, "strategy");
    if (strategy && strategy->is_object()) {
      auto fixed = jf::get_optional_unsigned(*strategy, "Fixed");
      if (!fixed) throw Error("unknown strategy: " + strategy->dump());
      if (*fixed > Tokenizer::max_padding)
        throw Error("fixed length " + std::to_string(*fixed) + " is over the limit of " +
                    std::to_string(Tokenizer::max_padding));
      p.fixed = static_cast<std::size_t>(*fixed);
    } else if (strategy && !(strategy->is_string() && strategy->get<std::string>() == "BatchLongest")) {
      throw Error("unknown strategy: " + strategy->dump());
    }
    const auto multiple_of = jf::get_optional_unsigned(j, "pad_to_multiple_of").value_or(0);
    if (multiple_of > Tokenizer::max_padding)
      throw Error("pad_to_multiple_of " + std::to_string(multiple_of) + " is over the limit of " +
                  std::to_string(Tokenizer::max_padding));
    p.multiple_of = static_cast<std::size_t>(multiple_of);
    p.pad_id = static_cast<std::uint32_t>(jf::get_optional_unsigned(j, "pad_id").value_or(0));
    std::string direction = jf::get_string(j, "direction", "Right");
    if (direction != "Left" && direction != "Right") throw Error("unknown direction: " + direction);
    p.left = direction == "Left";
    return p;
  });
}

bool asks_for_start(const json& j) {
  if (j.is_array()) {
    for (const json& item : j)
      if (asks_for_start(item)) return true;
    return false;
  }
  if (!j.is_object()) return false;
  if (j.value("type", "") == "Metaspace" && j.value("prepend_scheme", "") == "first") return true;
  auto it = j.find("pretokenizers");
  return it != j.end() && asks_for_start(*it);
}

const json& member(const json& root, const char* key) {
  static const json null_value;
  auto it = root.find(key);
  return it == root.end() ? null_value : *it;
}

}  // namespace

Tokenizer Tokenizer::from_json(std::string_view text) {
  if (halvane::json::nesting_beyond(text, halvane::json::max_depth))
    throw Error("invalid tokenizer JSON: nested deeper than " + std::to_string(halvane::json::max_depth) + " levels");
  nlohmann::json root;
  try {
    root = read_json(text);
  } catch (const json::exception& e) {
    throw Error(std::string("invalid tokenizer JSON: ") + e.what());
  }
  if (!root.is_object()) throw Error("invalid tokenizer JSON: not an object");
  auto pipeline = std::make_shared<Pipeline>();
  pipeline->normalizer = parse_normalizer(member(root, "normalizer"));
  pipeline->pre_tokenizer = parse_pre_tokenizer(member(root, "pre_tokenizer"));
  pipeline->start_matters = asks_for_start(member(root, "pre_tokenizer"));
  pipeline->model = parse_model(member(root, "model"));
  pipeline->added = AddedTokens(member(root, "added_tokens"), *pipeline->model, pipeline->normalizer.get());
  // The post-processor and decoder only add special tokens and rebuild text,
  // neither of which encoding without special tokens does.
  Tokenizer t;
  t.truncation_ = parse_truncation(member(root, "truncation"));
  t.padding_ = parse_padding(member(root, "padding"));
  t.pipeline_ = std::move(pipeline);
  return t;
}

Tokenizer Tokenizer::from_file(const std::filesystem::path& path) {
  return with_context("loading tokenizer " + path.string(), [&] {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(std::strerror(errno));
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) throw Error(std::strerror(errno));
    return from_json(content.str());
  });
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto id = pipeline_->added.find(token)) return id;
  return pipeline_->model->token_to_id(token);
}

std::vector<std::uint32_t> Tokenizer::encode(std::string_view text) const {
  if (!unicode::valid_utf8(text)) throw Error("text to encode is not valid UTF-8");
  const Pipeline& p = *pipeline_;
  std::vector<std::uint32_t> ids;
  ids.reserve(text.size() / 3 + 4);
  std::vector<Piece> pieces;
  for (const Segment& raw : p.added.split(text, false)) {
    if (raw.id) {
      ids.push_back(*raw.id);
      continue;
    }
    if (raw.start == raw.end) continue;
    std::string_view original = text.substr(raw.start, raw.end - raw.start);
    std::string normalized = p.normalizer ? p.normalizer->apply(original) : std::string(original);
    std::size_t span = 0;
    if (raw.start == 0 && p.start_matters) {
      span = unicode::sequence_length(static_cast<unsigned char>(original[0]));
      if (p.normalizer) span = p.normalizer->start_span(original, span);
    }
    for (const Segment& seg : p.added.split(normalized, true)) {
      if (seg.id) {
        ids.push_back(*seg.id);
        continue;
      }
      if (seg.start == seg.end) continue;
      pieces.clear();
      pieces.push_back({normalized.substr(seg.start, seg.end - seg.start), sub_span(span, seg.start, seg.end)});
      if (p.pre_tokenizer) p.pre_tokenizer->apply(pieces);
      for (const Piece& piece : pieces)
        if (!piece.text.empty()) p.model->tokenize(piece.text, ids);
    }
  }
  if (truncation_ && ids.size() > truncation_->max_length) {
    if (truncation_->left) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(truncation_->max_length));
    else ids.resize(truncation_->max_length);
  }
  if (padding_) {
    std::size_t target = padding_->fixed.value_or(ids.size());
    if (padding_->multiple_of > 0 && target % padding_->multiple_of != 0)
      target += padding_->multiple_of - target % padding_->multiple_of;
    if (ids.size() < target) {
      if (padding_->left) ids.insert(ids.begin(), target - ids.size(), padding_->pad_id);
      else ids.resize(target, padding_->pad_id);
    }
  }
  return ids;
}

}  // namespace halvane::tokenizer
