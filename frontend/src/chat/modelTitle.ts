// The title of a model: the catalogue's title, else one made from its id.

const FIXED: Record<string, string> = Object.fromEntries(
  ["GPT", "Claude", "OpenAI", "Anthropic", "DeepSeek", "API", "SDK", "UI", "UX", "AI", "Sonnet", "Opus", "Haiku", "Codex", "Image"].map(
    (w) => [w.toLowerCase(), w],
  ),
);
const FAMILIES = new Set(["sonnet", "opus", "haiku"]);
const isNumber = (w: string | undefined) => w !== undefined && /^\d+$/.test(w);

function word(w: string): string {
  if (Object.prototype.hasOwnProperty.call(FIXED, w)) return FIXED[w];
  if (/\d/.test(w)) return w;
  return w.charAt(0).toUpperCase() + w.slice(1);
}

const cap = (w: string) => w.charAt(0).toUpperCase() + w.slice(1);

export function modelTitleFromId(id: string): string {
  const last = id.slice(id.lastIndexOf("/") + 1);
  const words = last.replace(/_/g, "-").toLowerCase().split(/[-\s]+/).filter(Boolean);
  if (words.length === 0) return id;
  if (words[0] === "claude") {
    const [a, b, c] = words.slice(1, 4);
    if (a && FAMILIES.has(a) && isNumber(b) && isNumber(c)) return `Claude ${cap(a)} ${b}.${c}`;
    if (isNumber(a) && isNumber(b) && c && FAMILIES.has(c)) return `Claude ${cap(c)} ${a}.${b}`;
  }
  if (words[0] === "gpt") return ["GPT", ...words.slice(1).map(word)].join(" ");
  return words.map(word).join(" ");
}

export function modelTitle(model: { id: string; title?: string } | string): string {
  if (typeof model === "string") return modelTitleFromId(model);
  return model.title?.trim() ? model.title : modelTitleFromId(model.id);
}
