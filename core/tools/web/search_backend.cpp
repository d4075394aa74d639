/*
 * Maps each backend kind to a fixed display name; the returned views point at string literals, so
 * they outlive the backend object.
 */
#include "tools/web/search_backend.hpp"

namespace halvane::web {

std::string_view SearchBackend::label() const {
  switch (kind) {
    case Kind::OllamaApp: return "Ollama web search (app)";
    case Kind::OllamaCloud: return "Ollama web search";
    case Kind::Tavily: return "Tavily";
    case Kind::Brave: return "Brave Search";
    case Kind::SearXng: return "SearXNG";
    case Kind::DuckDuckGo: return "DuckDuckGo";
    case Kind::Wikipedia: return "Wikipedia";
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return "";
}

}  // namespace halvane::web
