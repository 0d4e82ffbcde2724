import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { api } from "../api";
import { translateBackendText } from "./backendTexts";
import { initialLocale, storeLocale, translate, type Params } from "./translate";

export type TFunc = (key: string, params?: Params) => string;
// A text of the program (an error, a progress message, a diagnosis line) in
// the page's language: see backendTexts.ts.
export type TBFunc = (text: string | null | undefined) => string;

interface I18nValue {
  locale: string;
  setLocale: (code: string) => void;
  t: TFunc;
  tb: TBFunc;
}

const I18nContext = createContext<I18nValue | null>(null);

function pageStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// Tells the program the page's language; failures are ignored.
function announce(code: string) {
  storeLocale(pageStorage(), code);
  api.setLocale(code).catch(() => {});
}

export function I18nProvider({ children }: { children: ReactNode }) {
  const [locale, setLocaleState] = useState(() => initialLocale(pageStorage(), navigator.language));

  // Once right at start, then on every choice.
  const startLocale = useRef(locale);
  useEffect(() => announce(startLocale.current), []);

  const setLocale = useCallback((code: string) => {
    setLocaleState(code);
    announce(code);
  }, []);

  const value = useMemo<I18nValue>(
    () => ({
      locale,
      setLocale,
      t: (key, params) => translate(locale, key, params),
      tb: (text) => translateBackendText(locale, text),
    }),
    [locale, setLocale],
  );
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nValue {
  const v = useContext(I18nContext);
  if (!v) throw new Error("useI18n outside I18nProvider");
  return v;
}
