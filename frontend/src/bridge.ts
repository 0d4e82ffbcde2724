// The page's one way to the program: calls of `App` methods by name with
// positional arguments, named events, and the shell's page runtime.
//
// The transport is chosen once, on first use, by feature detection: inside
// the desktop window the shell injects `window.__veltrix` before any page
// script runs. Other transports (for instance a test harness speaking HTTP and
// WebSocket) register a detector with `registerTransport`.

export type Listener = (payload: unknown) => void;

export interface Transport {
  call(method: string, args: unknown[]): Promise<unknown>;
  on(event: string, fn: Listener): void;
  off(event: string, fn: Listener): void;
}

// What the desktop shell injects.
interface NativeBridge {
  call(method: string, args: unknown[]): Promise<unknown>;
  on(event: string, fn: Listener): void;
  off(event: string, fn: Listener): void;
}

declare global {
  interface Window {
    __veltrix?: NativeBridge;
  }
}

// A rejection always carries an Error whose message is the method's error text.
function asError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  return new Error(typeof reason === "string" ? reason : String(reason));
}

function nativeTransport(native: NativeBridge): Transport {
  return {
    call: (method, args) =>
      native.call(method, args).catch((reason: unknown) => {
        throw asError(reason);
      }),
    on: (event, fn) => native.on(event, fn),
    off: (event, fn) => native.off(event, fn),
  };
}

// Used when no transport is present (the page opened outside the program):
// every call rejects and events never arrive.
const unavailable: Transport = {
  call: () => Promise.reject(new Error("bridge not available")),
  on: () => {},
  off: () => {},
};

type Detector = () => Transport | null;
const detectors: Detector[] = [];
let chosen: Transport | null = null;

// Adds a transport tried (in order of registration) when the native bridge is
// absent. Must run before the first call.
export function registerTransport(detect: Detector): void {
  detectors.push(detect);
}

function transport(): Transport {
  if (chosen) return chosen;
  if (typeof window !== "undefined" && window.__veltrix) {
    chosen = nativeTransport(window.__veltrix);
    return chosen;
  }
  for (const detect of detectors) {
    const t = detect();
    if (t) {
      chosen = t;
      return chosen;
    }
  }
  return unavailable;
}

// Calls the `App` method `method` with positional arguments; resolves with its
// result, rejects with an Error carrying the method's error text.
export function call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  return transport().call(method, args) as Promise<T>;
}

// Subscribes to a named event for every delivery; returns the unsubscriber.
export function on(event: string, fn: Listener): () => void {
  const t = transport();
  t.on(event, fn);
  return () => t.off(event, fn);
}

export function off(event: string, fn: Listener): void {
  transport().off(event, fn);
}

// The shell's page runtime: handled by the window itself, not by `App`.
export const runtime = {
  openURL: (url: string) => call<void>("runtime.BrowserOpenURL", url),
  setClipboard: (text: string) => call<void>("runtime.ClipboardSetText", text),
  toggleMaximise: () => call<void>("runtime.WindowToggleMaximise"),
  isMaximised: () => call<boolean>("runtime.WindowIsMaximised"),
};

// Tests only: forget the chosen transport and the registered detectors.
export function resetBridgeForTest(): void {
  chosen = null;
  detectors.length = 0;
}
