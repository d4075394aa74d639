import { describe, expect, it } from "vitest";
import type { Connection, ModelView, Settings } from "../api/types";
import { modelOn, providerOn, routableModels } from "./enable";

const model = (provider_id: string, m: string) => ({ provider_id, model: m }) as ModelView;
const conn = (id: string, online: boolean, models: ModelView[]) =>
  ({ config: { kind: "ollama", id, label: id }, status: { online }, models }) as unknown as Connection;
const settings = { disabled_providers: ["off"], disabled_models: ["on/m2"] } as Settings;

describe("enable rules", () => {
  it("passes everything before the settings load", () => {
    expect(providerOn(null, "off")).toBe(true);
    expect(modelOn(null, model("off", "m"))).toBe(true);
  });

  it("switches off a connection, and a model by its key", () => {
    expect(providerOn(settings, "off")).toBe(false);
    expect(modelOn(settings, model("off", "m1"))).toBe(false);
    expect(modelOn(settings, model("on", "m2"))).toBe(false);
    expect(modelOn(settings, model("on", "m1"))).toBe(true);
  });

  it("routes the models of enabled, online connections, disabled models included", () => {
    const list = [
      conn("on", true, [model("on", "m1"), model("on", "m2")]),
      conn("off", true, [model("off", "x")]),
      conn("down", false, [model("down", "y")]),
    ];
    expect(routableModels(list, settings).map((m) => m.model)).toEqual(["m1", "m2"]);
  });
});
