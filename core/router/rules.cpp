#include "router/rules.hpp"

#include <limits>

#include "router/name_match.hpp"

namespace halvane::router::rules {

bool is_non_chat(std::string_view model_id) {
  return contains_any(ascii_lower(model_id),
                      {"embed", "rerank", "whisper", "tts", "dall-e", "image-", "-image", "moderation"});
}

std::uint32_t needed_context(const types::ChatRequest& request) {
  std::uint64_t bytes = 0;
  for (const auto& message : request.messages) bytes += message.content.size();
  const std::uint64_t needed = 2048 + bytes / 4;
  // Saturate rather than wrap: a wrapped count would let a huge request
  // through to small models.
  constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(needed > max ? max : needed);
}

Needs::Needs(const types::ChatRequest& request) : tools(!request.tools.empty()), context(needed_context(request)) {
  for (const auto& message : request.messages)
    if (!message.images.empty()) {
      images = true;
      break;
    }
}

bool Needs::met_by(const types::ModelInfo& m) const {
  if (images && !m.caps.vision) return false;
  if (tools && !m.caps.tools) return false;
  return !(m.caps.context_len && *m.caps.context_len < context);
}

std::vector<const types::ModelInfo*> eligible(const types::ChatRequest& request,
                                              const std::vector<types::ModelInfo>& models,
                                              const types::Settings& settings) {
  const Needs needs(request);
  std::vector<const types::ModelInfo*> out;
  out.reserve(models.size());
  for (const auto& m : models) {
    if (!settings.is_enabled(m.model_ref)) continue;
    if (is_non_chat(m.model_ref.model)) continue;
    if (!needs.met_by(m)) continue;
    out.push_back(&m);
  }
  return out;
}

}  // namespace halvane::router::rules
