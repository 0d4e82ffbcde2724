// The agent tab's input: Enter sends, Shift+Enter makes a new line, "/" and
// "@" complete commands and paths, and the send button becomes Interrupt
// while the session works. It owns its text, so typing renders only this.
import { memo, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { api, type DirEntry, type SlashCommand } from "../api";
import { useI18n } from "../i18n/I18n";
import {
  PATH_LIMIT, completionFor, moveHighlight, pathReplacement, replaceLastToken, slashReplacement, typesCommandInFull, type CompletionRequest,
} from "./completion";
import { Button, IconButton } from "../ui";

type Suggestion = { kind: "slash"; item: SlashCommand } | { kind: "path"; item: DirEntry };

interface Props {
  sessionId: string;
  runtime: string;
  workingDir: string;
  working: boolean;
  // Sends the trimmed text; resolves false when it failed (the text comes back).
  onSend: (content: string) => Promise<boolean>;
  onInterrupt: () => void;
}

export const Composer = memo(function Composer({ sessionId, runtime, workingDir, working, onSend, onInterrupt }: Props) {
  const { t } = useI18n();
  const [input, setInput] = useState("");
  const [sending, setSending] = useState(false);
  const [suggestions, setSuggestions] = useState<Suggestion[]>([]);
  const [highlight, setHighlight] = useState(0);
  const completionSeq = useRef(0);
  const inputRef = useRef<HTMLTextAreaElement>(null);

  // The input grows with its text up to 160 pixels.
  useLayoutEffect(() => {
    const el = inputRef.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, 160)}px`;
  }, [input]);

  const closeSuggestions = () => {
    completionSeq.current++;
    setSuggestions([]);
  };

  const send = async () => {
    const content = input.trim();
    if (!content || sending) return;
    setSending(true);
    const before = input;
    setInput("");
    closeSuggestions();
    try {
      if (!(await onSend(content))) setInput(before);
    } finally {
      setSending(false);
    }
  };

  // Completion: asks for the input's last token; answers of older requests are dropped.
  const complete = (text: string) => {
    const req: CompletionRequest | null = completionFor(text, workingDir);
    const seq = ++completionSeq.current;
    if (!req) {
      setSuggestions([]);
      return;
    }
    const answer: Promise<Suggestion[]> =
      req.kind === "slash"
        ? api
            .listAgentSlashCommands({ sessionId, runtime, workingDir, query: req.query })
            .then((list) => (list ?? []).map((item): Suggestion => ({ kind: "slash", item })))
        : api
            .listAgentDirectoryEntries({ sessionId, workingDir, path: req.path, query: req.query, limit: PATH_LIMIT, recursive: req.recursive })
            .then((list) => (list ?? []).map((item): Suggestion => ({ kind: "path", item })));
    answer
      .then((list) => {
        if (seq !== completionSeq.current) return;
        setSuggestions(list);
        setHighlight(0);
      })
      .catch((e) => {
        if (seq !== completionSeq.current) return;
        console.error("completion failed:", e);
        setSuggestions([]);
      });
  };

  const onChange = (text: string) => {
    setInput(text);
    complete(text);
  };

  const take = (s: Suggestion) => {
    const replacement = s.kind === "slash" ? slashReplacement(s.item) : pathReplacement(s.item);
    const next = replaceLastToken(input, replacement);
    setInput(next);
    closeSuggestions();
    if (s.kind === "path" && s.item.isDir) complete(next);
    inputRef.current?.focus();
  };

  const insert = (ch: string) => {
    const next = input && !/\s$/.test(input) ? `${input} ${ch}` : `${input}${ch}`;
    onChange(next);
    inputRef.current?.focus();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (suggestions.length > 0) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        setHighlight((h) => moveHighlight(h, suggestions.length, e.key === "ArrowDown" ? 1 : -1));
        return;
      }
      const current = suggestions[Math.min(highlight, suggestions.length - 1)];
      const sendsAsTyped = e.key === "Enter" && current.kind === "slash" && typesCommandInFull(input, current.item);
      if ((e.key === "Enter" || e.key === "Tab") && !sendsAsTyped) {
        e.preventDefault();
        take(current);
        return;
      }
      if (sendsAsTyped) closeSuggestions();
      if (e.key === "Escape") {
        e.preventDefault();
        closeSuggestions();
        return;
      }
    }
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void send();
    }
  };

  return (
    <div className="composer">
      {suggestions.length > 0 && (
        <div className="suggestions" role="listbox" id="agent-suggestions" aria-label={t("agent.suggestions")} data-testid="agent-suggestions">
          {suggestions.map((s, i) => (
            <div
              key={s.kind === "slash" ? `/${s.item.name}` : s.item.path}
              role="option"
              aria-selected={i === highlight}
              className={i === highlight ? "suggestion active" : "suggestion"}
              // Taking a suggestion keeps the focus in the input (no blur).
              onMouseDown={(e) => {
                e.preventDefault();
                take(s);
              }}
            >
              {s.kind === "slash" ? (
                <>
                  <span className="sug-main">/{s.item.name.replace(/^\//, "")}</span>
                  {s.item.argumentHint && <span className="muted small"> {s.item.argumentHint}</span>}
                  <span className="sug-side muted small">
                    {s.item.summary}
                    {s.item.source ? ` · ${s.item.source}` : ""}
                  </span>
                </>
              ) : (
                <span className="sug-main">
                  {s.item.displayPath || s.item.name}
                  {s.item.isDir ? "/" : ""}
                </span>
              )}
            </div>
          ))}
        </div>
      )}
      <div className="composer-tools">
        <IconButton label={t("agent.insertAt")} data-testid="agent-insert-at" onMouseDown={(e) => e.preventDefault()} onClick={() => insert("@")}>
          <span className="composer-glyph" aria-hidden="true">@</span>
        </IconButton>
        <IconButton label={t("agent.insertSlash")} data-testid="agent-insert-slash" onMouseDown={(e) => e.preventDefault()} onClick={() => insert("/")}>
          <span className="composer-glyph" aria-hidden="true">/</span>
        </IconButton>
      </div>
      <textarea
        ref={inputRef}
        rows={1}
        className="composer-input"
        aria-label={t("agent.messageLabel")}
        aria-controls={suggestions.length > 0 ? "agent-suggestions" : undefined}
        data-testid="agent-input"
        value={input}
        placeholder={t("agent.placeholder")}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={onKeyDown}
        onBlur={closeSuggestions}
      />
      {working ? (
        <Button variant="danger" className="composer-send" data-testid="agent-interrupt" onClick={onInterrupt}>
          {t("agent.interrupt")}
        </Button>
      ) : (
        <Button variant="primary" className="composer-send" data-testid="agent-send" disabled={sending || !input.trim()} onClick={() => void send()}>
          {t("agent.send")}
        </Button>
      )}
    </div>
  );
});
