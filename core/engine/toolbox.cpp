// Assembling a turn's tools from the agent's groups. A group that fails
// becomes a notice; it never stops the other groups or the turn.
#include "engine/toolbox.hpp"

#include <algorithm>
#include <memory>

#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "tools/local_tools.hpp"
#include "tools/mcp/claim.hpp"
#include "tools/office/office_reader.hpp"
#include "tools/office/office_tools.hpp"
#include "tools/routine_specs.hpp"
#include "tools/terminal/shell.hpp"
#include "tools/web/web_tools.hpp"
#include "util/error.hpp"

namespace halvane::engine {

namespace {

bool lists(const types::Agent& agent, std::string_view group) {
  return std::find(agent.tools.begin(), agent.tools.end(), group) != agent.tools.end();
}

}  // namespace

asio::awaitable<TurnTools> Engine::toolbox(const types::Agent& agent, const types::Settings& settings) const {
  TurnTools out;
  const bool files = lists(agent, "files");
  const bool terminal = lists(agent, "terminal");
  if (files || terminal) {
    try {
      tools::LocalExtras extras;
      if (terminal) extras.terminal = std::make_shared<tools::Shell>();
      // read_file shows Word, PowerPoint and spreadsheet files as text.
      extras.office = std::make_shared<office::TextReader>();
      out.toolbox.add(tools::LocalTools::create(workspace_of(agent), files, terminal, std::move(extras)));
    } catch (const std::exception& e) {
      out.notices.push_back("Files and terminal are unavailable: " + error_text(e));
    }
  }
  if (lists(agent, "office")) {
    try {
      out.toolbox.add(office::OfficeTools::create(workspace_of(agent)));
    } catch (const std::exception& e) {
      out.notices.push_back("Office tools are unavailable: " + error_text(e));
    }
  }
  if (lists(agent, "web")) {
    auto chain = co_await search_backends(settings);
    out.toolbox.add(std::make_shared<web::WebTools>(std::move(chain)));
  }
  // A plugin listed twice is offered twice, as the same runtime: its names
  // are its own, so they are not "taken".
  std::vector<std::pair<tools::McpServerPtr, tools::ToolRuntimePtr>> offered;
  for (const auto& entry : agent.tools) {
    if (!entry.starts_with("plugin:")) continue;
    std::string id = entry.substr(7);
    tools::McpServerPtr server;
    try {
      server = co_await plugin_server(id);
    } catch (const std::exception& e) {
      out.notices.push_back("Plugin " + id + " didn't start: " + error_text(e));
      continue;
    }
    if (!server) continue;
    auto again = std::find_if(offered.begin(), offered.end(), [&](const auto& o) { return o.first == server; });
    if (again != offered.end()) {
      out.toolbox.add(again->second);
      continue;
    }
    // Names another runtime offers already are refused, so an approved call
    // can never run on a different plugin than the one the model saw.
    tools::mcp::Claim claim = tools::mcp::claim(out.toolbox.specs(), server);
    if (!claim.refused.empty()) {
      std::string names;
      for (const auto& n : claim.refused) names += (names.empty() ? "" : ", ") + n;
      out.notices.push_back("Plugin " + id + " tools not offered, their names are taken: " + names);
    }
    offered.emplace_back(server, claim.runtime);
    out.toolbox.add(std::move(claim.runtime));
  }
  out.specs = out.toolbox.specs();
  if (lists(agent, "routines"))
    for (auto& s : tools::routine_specs()) out.specs.push_back(std::move(s));
  co_return out;
}

}  // namespace halvane::engine
