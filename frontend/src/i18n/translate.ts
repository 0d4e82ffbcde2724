// Text lookup by dotted key, with the "zh" dictionary as the fallback
// language and a console warning for keys that do not resolve.
import { en } from "./en";
import { zh } from "./zh";

export type Dict = { [key: string]: string | Dict };
export type Params = Record<string, string | number | null | undefined>;

export const dictionaries: Record<string, Dict> = { zh, en };

export const LOCALE_STORAGE_KEY = "tovik-locale";

// Replaces "{name}" by params.name; a placeholder without a value stays.
export function interpolate(text: string, params?: Params): string {
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => {
    const v = Object.prototype.hasOwnProperty.call(params, name) ? params[name] : undefined;
    return v === undefined || v === null ? whole : String(v);
  });
}

function resolve(dict: Dict, key: string): string | undefined {
  let node: string | Dict | undefined = dict;
  for (const part of key.split(".")) {
    if (typeof node !== "object" || node === null || !Object.prototype.hasOwnProperty.call(node, part)) return undefined;
    node = (node as Dict)[part];
  }
  return typeof node === "string" ? node : undefined;
}

export function translate(
  locale: string,
  key: string,
  params?: Params,
  dicts: Record<string, Dict> = dictionaries,
  warn: (msg: string) => void = (m) => console.warn(m),
): string {
  const dict = Object.prototype.hasOwnProperty.call(dicts, locale) ? dicts[locale] : dicts.zh;
  const text = resolve(dict, key);
  if (text === undefined) {
    warn("Missing translation: " + key);
    return key;
  }
  return interpolate(text, params);
}

// Every dotted key of a dictionary, sorted (tests compare the languages).
export function keysOf(dict: Dict, prefix = ""): string[] {
  const out: string[] = [];
  for (const [k, v] of Object.entries(dict)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (typeof v === "string") out.push(key);
    else out.push(...keysOf(v, key));
  }
  return out.sort();
}

interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

// The language at start: the stored code, else "zh" for a browser language
// beginning with "zh", else "en".
export function initialLocale(storage: StorageLike | null, browserLanguage: string | undefined): string {
  try {
    const stored = storage?.getItem(LOCALE_STORAGE_KEY);
    if (stored) return stored;
  } catch {
    // unreadable storage: fall through to the browser's language
  }
  return (browserLanguage ?? "").toLowerCase().startsWith("zh") ? "zh" : "en";
}

// Stores the code; a storage failure is ignored.
export function storeLocale(storage: StorageLike | null, code: string): void {
  try {
    storage?.setItem(LOCALE_STORAGE_KEY, code);
  } catch {
    // ignored
  }
}
