#pragma once
// One entry of the web search chain: which service, and the one text it
// needs (a base address or a key).
#include <string>
#include <string_view>

namespace halvane::web {

struct SearchBackend {
  enum class Kind { OllamaApp, OllamaCloud, Tavily, Brave, SearXng, DuckDuckGo, Wikipedia };

  Kind kind = Kind::DuckDuckGo;
  // OllamaApp, SearXng: base URL; OllamaCloud, Tavily, Brave: the key; else empty.
  std::string payload;

  static SearchBackend OllamaApp(std::string base_url) { return {Kind::OllamaApp, std::move(base_url)}; }
  static SearchBackend OllamaCloud(std::string key) { return {Kind::OllamaCloud, std::move(key)}; }
  static SearchBackend Tavily(std::string key) { return {Kind::Tavily, std::move(key)}; }
  static SearchBackend Brave(std::string token) { return {Kind::Brave, std::move(token)}; }
  static SearchBackend SearXng(std::string base_url) { return {Kind::SearXng, std::move(base_url)}; }
  static SearchBackend DuckDuckGo() { return {Kind::DuckDuckGo, {}}; }
  static SearchBackend Wikipedia() { return {Kind::Wikipedia, {}}; }

  // The name shown in results and failure texts.
  std::string_view label() const;

  bool operator==(const SearchBackend&) const = default;
};

}  // namespace halvane::web
