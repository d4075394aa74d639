#pragma once
// Which routable models may serve a request at all.
#include <cstdint>
#include <string_view>
#include <vector>

#include "types/chat.hpp"
#include "types/model.hpp"
#include "types/settings.hpp"

namespace halvane::router::rules {

// True for models that are not chat models (embeddings, speech, images, ...),
// judged by the model id in any letter case.
bool is_non_chat(std::string_view model_id);

// Tokens the request needs: 2048 plus a quarter of its content bytes.
std::uint32_t needed_context(const types::ChatRequest& request);

// What the request itself asks of a model: vision, tools, context.
struct Needs {
  bool images = false;
  bool tools = false;
  std::uint32_t context = 0;

  explicit Needs(const types::ChatRequest& request);
  bool met_by(const types::ModelInfo& m) const;
};

// The models that may serve the request, pointing into `models`, in its order.
std::vector<const types::ModelInfo*> eligible(const types::ChatRequest& request,
                                              const std::vector<types::ModelInfo>& models,
                                              const types::Settings& settings);

}  // namespace halvane::router::rules
