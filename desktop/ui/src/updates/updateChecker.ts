// The page's one update checker, on the framework's client modules.
import { useSyncExternalStore } from "react";
import { hasIpcBridge } from "../api";
import { makeUpdates, type UpdateState } from "./updates";

const clientModule = () => import("../api/updater_client");

export const updates = makeUpdates(hasIpcBridge, { updater: clientModule, process: clientModule, app: clientModule });
export const checkForUpdate = updates.checkForUpdate;
export const installUpdate = updates.installUpdate;
export const updateStore = updates.updateStore;

export function useUpdateState(): UpdateState {
  return useSyncExternalStore(updateStore.subscribe, updateStore.get);
}
