#include "testing/fake_search.hpp"

#include <nlohmann/json.hpp>

namespace halvane::testing::search {
namespace {

using nlohmann::ordered_json;

// Percent-encoding of a URL as DuckDuckGo writes it in "uddg".
std::string uddg(const std::string& url) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : url) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

Reply ollama(const std::vector<Result>& results) {
  ordered_json list = ordered_json::array();
  for (const auto& r : results) list.push_back({{"title", r.title}, {"url", r.url}, {"content", r.excerpt}});
  return Reply::json(200, ordered_json{{"results", list}}.dump());
}

Reply tavily(const std::string& query, const std::vector<Result>& results) {
  ordered_json list = ordered_json::array();
  double score = 0.9;
  for (const auto& r : results) {
    list.push_back({{"title", r.title}, {"url", r.url}, {"content", r.excerpt}, {"score", score},
                    {"raw_content", nullptr}});
    score -= 0.05;
  }
  ordered_json body{{"query", query},  {"follow_up_questions", nullptr}, {"answer", nullptr},
                    {"images", ordered_json::array()}, {"results", list}, {"response_time", 1.23}};
  return Reply::json(200, body.dump());
}

Reply brave(const std::string& query, const std::vector<Result>& results) {
  ordered_json list = ordered_json::array();
  for (const auto& r : results) {
    list.push_back({{"title", r.title},
                    {"url", r.url},
                    {"is_source_local", false},
                    {"is_source_both", false},
                    {"description", r.excerpt},
                    {"profile", {{"name", "Example"}, {"url", r.url}, {"long_name", "example.com"}}},
                    {"language", "en"},
                    {"family_friendly", true},
                    {"type", "search_result"},
                    {"subtype", "generic"},
                    {"meta_url", {{"scheme", "https"}, {"netloc", "example.com"}, {"path", "› a"}}}});
  }
  ordered_json body{{"query", {{"original", query}, {"show_strict_warning", false}, {"is_navigational", false}}},
                    {"mixed", {{"type", "mixed"}, {"main", ordered_json::array()}}},
                    {"type", "search"},
                    {"web", {{"type", "search"}, {"results", list}, {"family_friendly", true}}}};
  return Reply::json(200, body.dump());
}

Reply searxng(const std::string& query, const std::vector<Result>& results) {
  ordered_json list = ordered_json::array();
  for (const auto& r : results) {
    list.push_back({{"url", r.url},
                    {"title", r.title},
                    {"content", r.excerpt},
                    {"engine", "duckduckgo"},
                    {"parsed_url", {"https", "example.com", "/a", "", "", ""}},
                    {"template", "default.html"},
                    {"engines", {"duckduckgo", "wikipedia"}},
                    {"positions", {1, 2}},
                    {"score", 2.5},
                    {"category", "general"}});
  }
  ordered_json body{{"query", query},
                    {"number_of_results", 0},
                    {"results", list},
                    {"answers", ordered_json::array()},
                    {"corrections", ordered_json::array()},
                    {"infoboxes", ordered_json::array()},
                    {"suggestions", ordered_json::array()},
                    {"unresponsive_engines", ordered_json::array()}};
  return Reply::json(200, body.dump());
}

Reply duckduckgo(const std::vector<Result>& results, bool with_ad) {
  std::string page =
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\">\n<html>\n<head>\n"
      "  <meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\">\n"
      "  <title>q at DuckDuckGo</title>\n</head>\n<body>\n"
      "  <form action=\"/lite/\" method=\"post\"><input class=\"query\" type=\"text\" name=\"q\"></form>\n"
      "  <table border=\"0\">\n";
  int n = 1;
  auto row = [&](const std::string& href, const Result& r) {
    page += "    <tr>\n      <td valign=\"top\">" + std::to_string(n++) +
            ".&nbsp;</td>\n      <td>\n        <a rel=\"nofollow\" href=\"" + href +
            "\" class='result-link'>" + r.title + "</a>\n      </td>\n    </tr>\n" +
            "    <tr>\n      <td>&nbsp;&nbsp;&nbsp;</td>\n      <td class='result-snippet'>\n        " +
            r.excerpt + "\n      </td>\n    </tr>\n" +
            "    <tr>\n      <td>&nbsp;&nbsp;&nbsp;</td>\n      <td>\n        <span class='link-text'>" +
            r.url + "</span>\n      </td>\n    </tr>\n";
  };
  if (with_ad) {
    row("https://duckduckgo.com/y.js?ad_domain=shop.example&amp;ad_provider=bing&amp;u3=x",
        {"Buy things", "shop.example", "Sponsored"});
  }
  for (const auto& r : results) row("//duckduckgo.com/l/?uddg=" + uddg(r.url) + "&amp;rut=0a1b2c", r);
  page += "  </table>\n</body>\n</html>\n";
  return Reply::text(200, page, "text/html; charset=UTF-8");
}

Reply duckduckgo_refusal() {
  return Reply::text(200,
                     "<html><body><form action=\"/lite/\" method=\"post\"><div class=\"anomaly-modal\">"
                     "If this persists, please email us. Our support email address includes an anonymized "
                     "error code that helps us understand the context of your search. We detected unusual "
                     "traffic from your network; it may be part of a botnet.</div></form></body></html>",
                     "text/html; charset=UTF-8");
}

Reply wikipedia(const std::vector<Result>& results) {
  ordered_json list = ordered_json::array();
  int page_id = 1000;
  for (const auto& r : results) {
    list.push_back({{"ns", 0},
                    {"title", r.title},
                    {"pageid", page_id++},
                    {"size", 84512},
                    {"wordcount", 9120},
                    {"snippet", r.excerpt},
                    {"timestamp", "2026-11-30T08:12:44Z"}});
  }
  ordered_json body{{"batchcomplete", ""},
                    {"continue", {{"sroffset", results.size()}, {"continue", "-||"}}},
                    {"query", {{"searchinfo", {{"totalhits", results.size()}}}, {"search", list}}}};
  return Reply::json(200, body.dump());
}

Reply ollama_fetch(const std::string& title, const std::string& content) {
  ordered_json body{{"title", title}, {"content", content}, {"links", {"https://example.com/more"}}};
  return Reply::json(200, body.dump());
}

}  // namespace halvane::testing::search
