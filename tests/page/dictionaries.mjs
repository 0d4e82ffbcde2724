// The page's two dictionaries (frontend/src/i18n), read for the browser
// tests' language checks.
import { readFileSync } from "node:fs";
import path from "node:path";
import vm from "node:vm";

function load(file, name) {
  const source = readFileSync(file, "utf8")
    .split("\n")
    .filter((l) => !/^\s*(import|export type)\b/.test(l))
    .join("\n")
    .replace(new RegExp(`export const ${name}(: \\w+)? =`), "result =");
  const ctx = { result: null };
  vm.runInNewContext(source, ctx);
  return ctx.result;
}

export function dictionaries(frontend) {
  const dir = path.join(frontend, "src", "i18n");
  return { en: load(path.join(dir, "en.ts"), "en"), zh: load(path.join(dir, "zh.ts"), "zh") };
}

// [key, value] of every text below `obj`.
export function leaves(obj, prefix = "") {
  return Object.entries(obj ?? {}).flatMap(([k, v]) =>
    v && typeof v === "object" ? leaves(v, `${prefix}${k}.`) : [[`${prefix}${k}`, String(v)]],
  );
}

// The texts of `groups` found in one language only (without placeholders):
// {en: Set, zh: Set}. A text both dictionaries hold, under any key, is in
// neither set.
export function languageOnly(groups, frontend) {
  const { en, zh } = dictionaries(frontend);
  const texts = (d) => new Set(groups.flatMap((g) => leaves(d[g]).map(([, v]) => v)).filter((v) => !v.includes("{")));
  const e = texts(en);
  const z = texts(zh);
  return { en: new Set([...e].filter((v) => !z.has(v))), zh: new Set([...z].filter((v) => !e.has(v))) };
}

// Every visible text of the element `selector`: text nodes, placeholders,
// titles and option labels, trimmed.
export function shownTexts(page, selector) {
  return page.locator(selector).evaluate((root) => {
    const out = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const t = n.textContent.trim();
      if (t) out.push(t);
    }
    for (const el of root.querySelectorAll("[placeholder],[title]")) {
      for (const a of ["placeholder", "title"]) if (el.getAttribute(a)) out.push(el.getAttribute(a).trim());
    }
    return out;
  });
}
