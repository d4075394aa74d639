// The desktop window's web client: command invocation and ordered message
// channels over the bridge object the shell puts on the window before the
// page's scripts run. Loaded only inside the window.
//
// The bridge, window.__HALVANE_IPC__:
//   invoke(command, args) -> Promise of the JSON result; rejects with the
//                            command's error text. `args` is sent as JSON, so
//                            a Channel inside it travels as {"__channel__": id}.
//   register(callback)    -> id; the shell calls callback(message) for every
//                            message sent on that channel, in order.
//   unregister(id)
export interface Bridge {
  invoke(command: string, args: unknown): Promise<unknown>;
  register(callback: (message: unknown) => void): number;
  unregister(id: number): void;
}

import { bridgeName } from "./bridge_name";
export { bridgeName };

export function bridge(): Bridge {
  const b = (globalThis as Record<string, unknown>)[bridgeName] as Bridge | undefined;
  if (!b) throw new Error("the desktop bridge is not there");
  return b;
}

export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};

  constructor() {
    this.id = bridge().register((m) => this.onmessage(m as T));
  }

  toJSON() {
    return { __channel__: this.id };
  }
}

export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke(command, args) as Promise<T>;
}
