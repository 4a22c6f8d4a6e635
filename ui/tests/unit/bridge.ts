// A scripted stand-in for the desktop shell's bridge object, as the pages see it.
import type { DesktopBridge } from '../../src/theme/backend';

export interface Call {
  cmd: string;
  args: Record<string, unknown> | undefined;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export type Handler = (args: Record<string, unknown> | undefined) => unknown;

export class MockBridge implements DesktopBridge {
  calls: Call[] = [];
  listeners = new Map<string, Set<(payload: unknown) => void>>();
  unlistened: string[] = [];
  constructor(public handlers: Record<string, Handler> = {}) {}

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const h = this.handlers[cmd];
    if (!h) return Promise.reject(new Error(JSON.stringify('unknown command ' + cmd)));
    try {
      return Promise.resolve(h(args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  listen(event: string, cb: (payload: unknown) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(cb);
    return () => {
      set!.delete(cb);
      this.unlistened.push(event);
    };
  }

  emit(event: string, payload: unknown): void {
    for (const cb of this.listeners.get(event) ?? []) cb(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  commands(name: string): Call[] {
    return this.calls.filter((c) => c.cmd === name);
  }

  install(): this {
    window.__kestovane = this;
    return this;
  }
}

/** A rejection as the shell's bridge produces it: the handler's text as a JSON string. */
export function bridgeFailure(text: string): Error {
  return new Error(JSON.stringify(text));
}
