#pragma once
// Small builders for the router's tests.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "types/chat.hpp"
#include "types/model.hpp"
#include "types/route.hpp"
#include "types/settings.hpp"

namespace halvane::router::test {

struct ModelSpec {
  std::string provider = "p1";
  std::string id;
  std::optional<float> params_b{};
  types::Locality locality = types::Locality::local;
  bool loaded = false;
  bool vision = true;
  bool tools = true;
  std::optional<std::uint32_t> context_len{};
};

inline types::ModelInfo model(const ModelSpec& s) {
  types::ModelInfo m;
  m.model_ref.provider_id = s.provider;
  m.model_ref.model = s.id;
  m.display_name = "Model " + s.id;
  m.caps.vision = s.vision;
  m.caps.tools = s.tools;
  m.caps.context_len = s.context_len;
  m.locality = s.locality;
  m.params_b = s.params_b;
  m.loaded = s.loaded;
  return m;
}

inline types::ModelInfo model(std::string provider, std::string id) {
  return model(ModelSpec{.provider = std::move(provider), .id = std::move(id)});
}

inline types::ChatMessage message(types::Role role, std::string content, std::vector<std::string> images = {}) {
  types::ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  m.images = std::move(images);
  return m;
}

inline types::ChatRequest request(std::string user_text) {
  types::ChatRequest r;
  r.messages.push_back(message(types::Role::user, std::move(user_text)));
  return r;
}

inline types::Classification classification(types::Category category, float confidence, float complexity) {
  types::Classification c;
  c.category = category;
  c.confidence = confidence;
  c.complexity = complexity;
  c.backend = "fake";
  c.latency_ms = 1;
  return c;
}

inline std::vector<std::string> keys(const std::vector<const types::ModelInfo*>& models) {
  std::vector<std::string> out;
  for (const auto* m : models) out.push_back(m->model_ref.key());
  return out;
}

inline std::vector<const types::ModelInfo*> pointers(const std::vector<types::ModelInfo>& models) {
  std::vector<const types::ModelInfo*> out;
  for (const auto& m : models) out.push_back(&m);
  return out;
}

}  // namespace halvane::router::test
