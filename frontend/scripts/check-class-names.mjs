// Fails when a .tsx file of the page uses a class name that no style sheet
// of the page defines. Class names are read from every `className`-like
// attribute and every `cx(...)` call: string literals in the places that
// become the class text (the branches of a condition, the right side of
// `&&`, template texts, the elements of an array that is joined), never the
// operands of a comparison or the arguments of other calls. A template part
// directly before a substitution (`status-${kind}`) is a prefix: some
// defined class must start with it.
//
// Usage: node scripts/check-class-names.mjs [src folder]   (default: src)
import { readFileSync, readdirSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const require = createRequire(import.meta.url);
const ts = require("typescript");

// The class names a style sheet defines (in any selector, also inside
// @media blocks).
export function definedClasses(css) {
  const text = css.replace(/\/\*[\s\S]*?\*\//g, "");
  const out = new Set();
  let last = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === "}" || c === ";") last = i + 1;
    else if (c === "{") {
      const selector = text.slice(last, i).trim();
      last = i + 1;
      if (selector.startsWith("@")) continue;
      // Attribute values and strings say nothing about classes.
      const plain = selector.replace(/\[[^\]]*\]/g, "").replace(/"[^"]*"|'[^']*'/g, "");
      for (const m of plain.matchAll(/\.(-?[_a-zA-Z][\w-]*)/g)) out.add(m[1]);
    }
  }
  return out;
}

const CLASS_ATTR = /(^|[a-z])(c|C)lassName$/;

// Class uses in one .tsx source: { name, line, prefix }.
export function usedClasses(source, fileName = "file.tsx") {
  const sf = ts.createSourceFile(fileName, source, ts.ScriptTarget.Latest, true, ts.ScriptKind.TSX);
  const uses = [];
  const lineOf = (node) => sf.getLineAndCharacterOfPosition(node.getStart(sf)).line + 1;
  const addText = (node, text, { prefixAtEnd = false, glued = false } = {}) => {
    // `glued`: the text follows a substitution directly, so its first word
    // is the end of a dynamic name.
    const words = text.split(/\s+/);
    const leadingSpace = /^\s/.test(text);
    const trailingSpace = /\s$/.test(text);
    words.forEach((w, i) => {
      if (!w) return;
      if (i === 0 && glued && !leadingSpace) return;
      const last = i === words.length - 1;
      if (last && prefixAtEnd && !trailingSpace) uses.push({ name: w, line: lineOf(node), prefix: true });
      else uses.push({ name: w, line: lineOf(node), prefix: false });
    });
  };
  const collect = (node) => {
    if (!node) return;
    if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) return addText(node, node.text);
    if (ts.isTemplateExpression(node)) {
      addText(node, node.head.text, { prefixAtEnd: true });
      for (const span of node.templateSpans) {
        collect(span.expression);
        const isTail = ts.isTemplateTail(span.literal);
        addText(span.literal, span.literal.text, { prefixAtEnd: !isTail, glued: true });
      }
      return;
    }
    if (ts.isParenthesizedExpression(node) || ts.isAsExpression(node) || ts.isNonNullExpression(node)) return collect(node.expression);
    if (ts.isJsxExpression(node)) return collect(node.expression);
    if (ts.isConditionalExpression(node)) {
      collect(node.whenTrue);
      collect(node.whenFalse);
      return;
    }
    if (ts.isBinaryExpression(node)) {
      const op = node.operatorToken.kind;
      if (op === ts.SyntaxKind.AmpersandAmpersandToken) return collect(node.right);
      if (op === ts.SyntaxKind.BarBarToken || op === ts.SyntaxKind.QuestionQuestionToken || op === ts.SyntaxKind.PlusToken) {
        collect(node.left);
        collect(node.right);
      }
      return;
    }
    if (ts.isArrayLiteralExpression(node)) return node.elements.forEach(collect);
    if (ts.isCallExpression(node)) {
      const callee = node.expression;
      if (ts.isIdentifier(callee) && callee.text === "cx") return node.arguments.forEach(collect);
      if (ts.isPropertyAccessExpression(callee) && callee.name.text === "join") return collect(callee.expression);
      if (ts.isPropertyAccessExpression(callee) && callee.name.text === "filter") return collect(callee.expression);
    }
  };
  const visit = (node) => {
    if (ts.isJsxAttribute(node) && CLASS_ATTR.test(node.name.getText(sf))) {
      collect(node.initializer);
      return;
    }
    if (ts.isCallExpression(node) && ts.isIdentifier(node.expression) && node.expression.text === "cx") {
      node.arguments.forEach(collect);
      return;
    }
    ts.forEachChild(node, visit);
  };
  visit(sf);
  return uses;
}

// The uses in `sources` ({path: text} of .tsx files) that no class of
// `sheets` ({path: text} of .css files) satisfies.
export function missingClasses(sources, sheets) {
  const defined = new Set();
  for (const css of Object.values(sheets)) for (const c of definedClasses(css)) defined.add(c);
  const all = [...defined];
  const out = [];
  for (const [file, text] of Object.entries(sources)) {
    for (const u of usedClasses(text, file)) {
      const ok = u.prefix ? all.some((c) => c.startsWith(u.name)) : defined.has(u.name);
      if (!ok) out.push({ file, line: u.line, name: u.name, prefix: u.prefix });
    }
  }
  return out;
}

function walk(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const p = path.join(dir, name);
    if (statSync(p).isDirectory()) walk(p, out);
    else out.push(p);
  }
  return out;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const root = path.resolve(process.argv[2] ?? path.join(path.dirname(new URL(import.meta.url).pathname), "..", "src"));
  const files = walk(root);
  const read = (ext) => Object.fromEntries(files.filter((f) => f.endsWith(ext)).map((f) => [path.relative(root, f), readFileSync(f, "utf8")]));
  const sources = read(".tsx");
  const missing = missingClasses(sources, read(".css"));
  for (const m of missing) {
    console.log(`${m.file}:${m.line}: class ${m.prefix ? `prefix "${m.name}…"` : `"${m.name}"`} has no rule in any style sheet`);
  }
  console.log(missing.length ? `${missing.length} class names without a rule` : `all class names of ${Object.keys(sources).length} files have rules`);
  process.exit(missing.length ? 1 : 0);
}
