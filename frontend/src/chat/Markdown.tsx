import { useMemo } from "react";
import { renderMarkdown } from "./markdown";

// Sanitised Markdown; the HTML comes only from renderMarkdown.
export function Markdown({ text, className }: { text: string; className?: string }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  return <div className={`md ${className ?? ""}`} dangerouslySetInnerHTML={{ __html: html }} />;
}
