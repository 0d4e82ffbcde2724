import { useState } from "react";
import { useI18n } from "../i18n/I18n";
import type { AgentMessage } from "./agentState";
import {
  DIFF_LINE_LIMIT, PREVIEW_CHAR_LIMIT, PREVIEW_LINE_LIMIT, cut, cutLines, isQuestionTool, parseToolInput,
  resultLineLimit, resultStartsOpen, resultTitleKey, toolDisplayName, toolPreview, toolSummary,
} from "./tools";
import { Badge, Button } from "../ui";

// How a tool call ended that did not run through (the store sets it from
// the agent's own report); anything else shows no outcome.
export type ToolOutcome = NonNullable<AgentMessage["toolOutcome"]>;
const OUTCOMES: readonly string[] = ["declined", "cancelled", "failed"];

export function toolOutcomeOf(message: AgentMessage): ToolOutcome | null {
  const o = message.toolOutcome;
  return typeof o === "string" && OUTCOMES.includes(o) ? o : null;
}

function OutcomeBadge({ outcome }: { outcome: ToolOutcome | null }) {
  const { t } = useI18n();
  if (!outcome) return null;
  return (
    <Badge tone={outcome === "failed" ? "danger" : "warning"} className="tool-outcome" data-testid="tool-outcome" data-outcome={outcome}>
      {t(`agent.outcome.${outcome}`)}
    </Badge>
  );
}

function Preview({ text, lineLimit, note }: { text: string; lineLimit: number; note: string }) {
  const byLines = cutLines(text, lineLimit);
  const byChars = cut(byLines.text, PREVIEW_CHAR_LIMIT);
  const truncated = byLines.truncated || byChars.truncated;
  return (
    <>
      <pre className="tool-pre" data-user-content="" tabIndex={0}>
        {byChars.text}
      </pre>
      {truncated && <div className="muted small">{note}</div>}
    </>
  );
}

function answersOf(input: Record<string, unknown> | null): string[] {
  const a = input?.answers;
  if (a && typeof a === "object") {
    return Object.entries(a as Record<string, unknown>).map(([q, v]) => `${q}: ${Array.isArray(v) ? v.join(", ") : String(v)}`);
  }
  return [];
}

export function ToolCard({ message }: { message: AgentMessage }) {
  const { t } = useI18n();
  const name = message.toolName || message.content || "";
  const result = message.toolResult ?? "";
  const outcome = toolOutcomeOf(message);
  // A call that never ran says so in its badge; the agent's text about it
  // (a refusal, a process error) stays folded.
  // Until the user opens or closes it, the result's fold follows what
  // the card knows now (the outcome may arrive after the card is shown).
  const [toggled, setToggled] = useState<boolean | null>(null);
  const open = toggled ?? (outcome !== "declined" && outcome !== "cancelled" && resultStartsOpen(name, result));
  const summary = toolSummary(name, message.toolInput);
  const preview = toolPreview(name, message.toolInput);

  if (isQuestionTool(name)) {
    const input = parseToolInput(message.toolInput);
    const answers = answersOf(input);
    const state = message.isToolComplete
      ? t("agent.interactionCompleted")
      : answers.length > 0 || result
        ? t("agent.selectionSubmitted")
        : t("agent.waitingForUser");
    return (
      <div className="tool-card" data-testid="tool-card" data-tool={toolDisplayName(name)} data-outcome={outcome ?? undefined}>
        <div className="tool-head">
          <span className="tool-name">{toolDisplayName(name)}</span> <OutcomeBadge outcome={outcome} />
        </div>
        {summary && (
          <div className="tool-summary" data-user-content="">
            {summary}
          </div>
        )}
        <div className="muted small">{state}</div>
        {(answers.length > 0 || result) && (
          <div className="tool-result">
            <div className="muted small">{t("agent.submittedResponses")}</div>
            <pre className="tool-pre" data-user-content="" tabIndex={0}>
              {answers.length > 0 ? answers.join("\n") : result}
            </pre>
          </div>
        )}
      </div>
    );
  }

  return (
    <div className="tool-card" data-testid="tool-card" data-tool={toolDisplayName(name)} data-outcome={outcome ?? undefined}>
      <div className="tool-head">
        <span className="tool-name">{toolDisplayName(name)}</span>{" "}
        {summary && (
          <code className="tool-summary" data-user-content="">
            {summary}
          </code>
        )}{" "}
        <OutcomeBadge outcome={outcome} />
      </div>
      {preview.content !== undefined && (
        <Preview text={preview.content} lineLimit={PREVIEW_LINE_LIMIT} note={t("agent.contentTruncated")} />
      )}
      {preview.edits.map((e, i) => (
        <div key={i} className="tool-diff">
          <Preview text={e.oldText} lineLimit={DIFF_LINE_LIMIT} note={t("agent.diffTruncated")} />
          <Preview text={e.newText} lineLimit={DIFF_LINE_LIMIT} note={t("agent.diffTruncated")} />
        </div>
      ))}
      {result && (
        <div className="tool-result">
          <Button variant="quiet" size="sm" className="tool-toggle" onClick={() => setToggled(!open)} aria-expanded={open}>
            {open ? "▾" : "▸"} {t(resultTitleKey(name))}
          </Button>
          {open && <Preview text={result} lineLimit={resultLineLimit(name)} note={t("agent.contentTruncated")} />}
        </div>
      )}
    </div>
  );
}
