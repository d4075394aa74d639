#include "desktop/framework/bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace halvane::framework {

namespace {

// Arguments travel as JSON text so that a channel object turns into its
// marker (its toJSON) and nothing else of the page's objects crosses over.
constexpr const char* source = R"JS((() => {
  const token = %TOKEN%;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvane;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const channels = new Map();
  let next = 1;
  const text = (e) => (typeof e === "string" ? e : e && e.message !== undefined ? String(e.message) : String(e));
  const bridge = {
    invoke(cmd, args) {
      let body;
      try {
        body = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        return Promise.reject(text(e));
      }
      return post({ token, cmd: String(cmd), args: body }).then(
        (r) => (r === undefined || r === null ? null : JSON.parse(r)),
        (e) => { throw text(e); });
    },
    channel(onmessage) {
      const id = next++;
      channels.set(id, onmessage);
      return id;
    },
    marker(id) { return "__CHANNEL__:" + id; },
    unchannel(id) { channels.delete(id); },
    deliver(batches) {
      for (const [id, messages] of batches) {
        for (const m of messages) {
          const h = channels.get(id);
          if (!h) break;
          try { h(JSON.parse(m)); } catch (e) { console.error(e); }
        }
      }
    },
  };
  Object.defineProperty(window, "__HALVANE_BRIDGE__", {
    value: Object.freeze(bridge), writable: false, configurable: false, enumerable: false,
  });
  // The window answers the page's alerts and confirmations itself, in the
  // page's palette: it is told the palette whenever it changes.
  const scheme = matchMedia("(prefers-color-scheme: dark)");
  let told;
  const tell = () => {
    const root = document.documentElement;
    const set = root ? root.getAttribute("data-theme") : null;
    const dark = set === "dark" || (set !== "light" && scheme.matches);
    if (dark === told) return;
    told = dark;
    post({ token, theme: dark ? "dark" : "light" }).catch(() => {});
  };
  const watch = () => {
    new MutationObserver(tell).observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
    tell();
  };
  scheme.addEventListener("change", tell);
  if (document.documentElement) watch();
  else document.addEventListener("readystatechange", watch, { once: true });
})();
)JS";

}  // namespace

std::string bridge_script(const std::string& token) {
  std::string s = source;
  std::string literal = nlohmann::json(token).dump();
  s.replace(s.find("%TOKEN%"), 7, literal);
  return s;
}

}  // namespace halvane::framework
