// Unit test of the English page's CJK check (cjk_scan.mjs) on a small
// stand-in for the DOM; the browser tests run the same function in the page.
import assert from "node:assert/strict";
import { test } from "node:test";
import { cjkOutsideUserContent } from "./cjk_scan.mjs";

const text = (value) => ({ nodeType: 3, nodeValue: value });
function el(tagName, attrs = {}, ...children) {
  return {
    nodeType: 1,
    tagName: tagName.toUpperCase(),
    childNodes: children.map((c) => (typeof c === "string" ? text(c) : c)),
    getAttribute: (n) => (Object.prototype.hasOwnProperty.call(attrs, n) ? attrs[n] : null),
    hasAttribute: (n) => Object.prototype.hasOwnProperty.call(attrs, n),
  };
}

test("finds Chinese in texts and shown attributes, with where it is", () => {
  const page = el(
    "div",
    {},
    el("span", { "data-testid": "install-message" }, "正在安装 Claude"),
    el("input", { placeholder: "输入消息" }),
    el("button", { title: "Copy", "aria-label": "复制" }, "Copy"),
    el("p", {}, "All Set!"),
  );
  assert.deepEqual(cjkOutsideUserContent(page), [
    { where: 'div > span[data-testid="install-message"]', text: "正在安装 Claude" },
    { where: "div > input @placeholder", text: "输入消息" },
    { where: "div > button @aria-label", text: "复制" },
  ]);
});

test("leaves out user content, Chinese on purpose, hidden elements and scripts", () => {
  const page = el(
    "div",
    {},
    el("div", { "data-user-content": "" }, el("p", {}, "帮我写一个 hello world")),
    el("button", { lang: "zh" }, "中文"),
    el("div", { hidden: "" }, "隐藏的文字"),
    el("script", {}, "const s = '脚本';"),
    el("p", {}, "Dashboard"),
  );
  assert.deepEqual(cjkOutsideUserContent(page), []);
});

test("counts full-width punctuation, kana and hangul as CJK", () => {
  for (const s of ["Done。", "（x）", "カタカナ", "한국어"]) {
    assert.equal(cjkOutsideUserContent(el("p", {}, s)).length, 1, s);
  }
  assert.equal(cjkOutsideUserContent(el("p", {}, "naïve café — “quotes” · 1,200,000 ✓")).length, 0);
});
