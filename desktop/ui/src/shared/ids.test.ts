import { describe, expect, it } from "vitest";
import { connectionId, connectionLabel, pluginId, pluginSlug } from "./ids";

describe("connection labels and ids", () => {
  it.each([
    ["open_ai_compat", "", "http://10.0.0.5:8080/v1", "10.0.0.5:8080", "open_ai_compat-10-0-0-5-8080"],
    ["open_ai_compat", "", "my server", "my server", "open_ai_compat-my-server"],
    ["ollama", "", "http://192.168.1.20:11434", "Ollama (192.168.1.20:11434)", "ollama-ollama-192-168-1-20-11434"],
    ["ollama", "  Office GPU box ", "http://x", "Office GPU box", "ollama-office-gpu-box"],
    ["open_ai_compat", "!!!", "http://x", "!!!", "open_ai_compat-conn"],
    // The hidden address field never names an Anthropic connection.
    ["anthropic", "", "http://192.168.1.20:11434", "Anthropic", "anthropic-anthropic"],
  ])("%s %j %j", (kind, name, url, label, id) => {
    expect(connectionLabel(kind, name, url)).toBe(label);
    expect(connectionId(kind, connectionLabel(kind, name, url), [])).toBe(id);
  });

  it("never reuses the id of a stored connection", () => {
    expect(connectionId("anthropic", "Anthropic", ["anthropic-anthropic"])).toBe("anthropic-anthropic-2");
    expect(connectionId("anthropic", "Anthropic", ["anthropic-anthropic", "anthropic-anthropic-2"])).toBe(
      "anthropic-anthropic-3",
    );
  });
});

describe("plugin ids", () => {
  it.each([
    ["GitHub", "github"],
    ["  My CRM tool ", "my_crm_tool"],
    ["--", "plugin"],
    ["Café büro", "café_büro"],
  ])("%j gives %j", (name, id) => expect(pluginSlug(name)).toBe(id));

  it("gives a second plugin of the same name an id of its own", () => {
    expect(pluginId("Memory", ["memory"])).toBe("memory_2");
    expect(pluginId("Memory", ["github"])).toBe("memory");
  });
});
