// What the settings switch off, derived for the views.
import type { Connection, ModelRef, ModelView, Settings } from "../api/types";
import { modelKey } from "../shared/constants";

export function providerOn(settings: Settings | null, id: string): boolean {
  return !settings || !settings.disabled_providers.includes(id);
}

export function modelOn(settings: Settings | null, model: Pick<ModelRef, "provider_id" | "model">): boolean {
  return providerOn(settings, model.provider_id) && !(settings?.disabled_models.includes(modelKey(model)) ?? false);
}

// Every model of an enabled, online connection, in connection order; models
// switched off one by one stay in (views filter with modelOn where they must).
export function routableModels(connections: Connection[], settings: Settings | null): ModelView[] {
  return connections.filter((c) => providerOn(settings, c.config.id) && c.status.online).flatMap((c) => c.models);
}
