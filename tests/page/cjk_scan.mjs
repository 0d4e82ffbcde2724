// The English page's language check: every text the page shows (text and
// the title, placeholder, aria-label and alt attributes) must be free of
// CJK characters, except inside user content. User content is whatever the
// user or an agent wrote and the page only displays (session titles,
// messages, file names): the views mark it with the attribute
// data-user-content. An element whose lang begins with "zh" (the language
// menu's "中文") holds Chinese on purpose.
//
//   const found = await cjkOnPage(page);   // [] when the page is clean
//
// cjkOutsideUserContent runs inside the page (page.evaluate passes its
// source), so it uses nothing from this module.

export function cjkOutsideUserContent(root) {
  const start = root ?? document.body;
  const CJK = /[\u1100-\u11ff\u2e80-\u2fdf\u3000-\u30ff\u3100-\u31ff\u3200-\u33ff\u3400-\u4dbf\u4e00-\u9fff\ua960-\ua97f\uac00-\ud7af\uf900-\ufaff\ufe30-\ufe4f\uff00-\uffef]/;
  const ATTRIBUTES = ["title", "placeholder", "aria-label", "alt"];
  const SKIPPED = new Set(["SCRIPT", "STYLE", "NOSCRIPT", "TEMPLATE"]);
  const found = [];
  const where = (el) => {
    const id = el.getAttribute && el.getAttribute("data-testid");
    return `${String(el.tagName || "").toLowerCase()}${id ? `[data-testid="${id}"]` : ""}`;
  };
  const hidden = (el) => {
    if (el.hasAttribute && el.hasAttribute("hidden")) return true;
    if (typeof getComputedStyle !== "function" || typeof Element === "undefined" || !(el instanceof Element)) return false;
    const style = getComputedStyle(el);
    return style.display === "none" || style.visibility === "hidden";
  };
  const visit = (node, path) => {
    if (node.nodeType === 3) {
      const text = node.nodeValue || "";
      if (CJK.test(text)) found.push({ where: path.join(" > "), text: text.trim() });
      return;
    }
    if (node.nodeType !== 1) return;
    const el = node;
    if (SKIPPED.has(String(el.tagName).toUpperCase())) return;
    if (el.hasAttribute("data-user-content")) return;
    if (/^zh\b/i.test(el.getAttribute("lang") || "")) return;
    if (hidden(el)) return;
    const here = [...path, where(el)];
    for (const name of ATTRIBUTES) {
      const value = el.getAttribute(name);
      if (value && CJK.test(value)) found.push({ where: `${here.join(" > ")} @${name}`, text: value });
    }
    for (const child of Array.from(el.childNodes || [])) visit(child, here);
  };
  visit(start, []);
  return found;
}

export async function cjkOnPage(page) {
  return page.evaluate(cjkOutsideUserContent);
}
