import { useMemo } from "react";
import { renderMarkdown } from "./markdown";

// Sanitised Markdown; the HTML comes only from renderMarkdown.
// `userContent` marks the text as someone's content (a message, a
// catalogue's description), not the page's own words.
export function Markdown({ text, className, userContent }: { text: string; className?: string; userContent?: boolean }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  return (
    <div className={`md ${className ?? ""}`} data-user-content={userContent ? "" : undefined} dangerouslySetInnerHTML={{ __html: html }} />
  );
}
