// "/" and "@" completion in the agent input.

export type CompletionRequest =
  | { kind: "slash"; token: string; query: string }
  | { kind: "path"; token: string; path: string; query: string; recursive: boolean };

export const PATH_LIMIT = 20;

function joinPath(base: string, rel: string): string {
  const b = base.endsWith("/") ? base.slice(0, -1) : base;
  return `${b}/${rel}`;
}

// The token under consideration: the text after the last white space.
export function lastToken(text: string): string {
  const m = /(\S*)$/.exec(text);
  return m ? m[1] : "";
}

// What to ask for the input's last token, or null for nothing. Relative
// folders are taken from the working folder.
export function completionFor(text: string, workingDir: string): CompletionRequest | null {
  const token = lastToken(text);
  if (token.startsWith("/")) {
    const rest = token.slice(1);
    if (/[/\\@]/.test(rest)) return null;
    return { kind: "slash", token, query: rest };
  }
  if (token.startsWith("@")) {
    const rest = token.slice(1);
    if (rest.includes("@")) return null;
    if (rest === "") return { kind: "path", token, path: workingDir, query: "", recursive: false };
    const absolute = rest.startsWith("/") || /^[A-Za-z]:[\\/]/.test(rest);
    if (absolute) {
      const cutAt = Math.max(rest.lastIndexOf("/"), rest.lastIndexOf("\\"));
      const folder = rest.slice(0, cutAt);
      return {
        kind: "path",
        token,
        path: folder === "" ? "/" : /^[A-Za-z]:$/.test(folder) ? folder + rest.charAt(cutAt) : folder,
        query: rest.slice(cutAt + 1),
        recursive: false,
      };
    }
    if (rest.endsWith("/")) {
      return { kind: "path", token, path: joinPath(workingDir, rest.slice(0, -1)), query: "", recursive: false };
    }
    return { kind: "path", token, path: workingDir, query: rest, recursive: true };
  }
  return null;
}

// The input with its last token replaced by the chosen suggestion.
export function replaceLastToken(text: string, replacement: string): string {
  const token = lastToken(text);
  return text.slice(0, text.length - token.length) + replacement;
}

export function slashReplacement(cmd: { name: string; argumentHint?: string }): string {
  const name = cmd.name.replace(/^\//, "");
  return `/${name} ${cmd.argumentHint ? `${cmd.argumentHint} ` : ""}`;
}

// True when the input's last token is the command's name in full: Enter then
// sends what was typed instead of completing it again.
export function typesCommandInFull(text: string, cmd: { name: string }): boolean {
  return lastToken(text) === `/${cmd.name.replace(/^\//, "")}`;
}

export function pathReplacement(entry: { path: string; isDir: boolean }): string {
  return `@${entry.path}${entry.isDir ? "/" : " "}`;
}

// Moves the highlight, wrapping around.
export function moveHighlight(index: number, count: number, step: 1 | -1): number {
  if (count <= 0) return 0;
  return (((index + step) % count) + count) % count;
}
