// "New Session": the session's working folder, the overview's default at
// first. The field completes folders as they are typed (this runtime's
// recent session folders first), "Choose…" opens the platform's folder
// dialog, and a folder the program refuses shows its reason beside the
// field; the dialog stays open until the session is created.
import { useEffect, useId, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { api } from "../api";
import { useI18n } from "../i18n/I18n";
import { RUNTIME_TITLES, runtimeKind } from "../runtimeKind";
import { Badge, Button, ButtonGroup, Dialog, Field, Input, useErrorSentence } from "../ui";
import { folderQuery, folderSuggestions, type FolderSuggestion } from "./folderChoice";
import { moveHighlight } from "./completion";

const LIST_LIMIT = 20;

interface Props {
  open: boolean;
  runtime: string;
  modelTitle: string;
  defaultDir: string;
  recent: string[];
  onCancel: () => void;
  // Creates the session in the folder; rejects with the reason when refused.
  onCreate: (workingDir: string) => Promise<void>;
}

export function NewSessionDialog({ open, runtime, modelTitle, defaultDir, recent, onCancel, onCreate }: Props) {
  const { t } = useI18n();
  const sentence = useErrorSentence();
  const [text, setText] = useState(defaultDir);
  const [suggestions, setSuggestions] = useState<FolderSuggestion[]>([]);
  const [highlight, setHighlight] = useState(-1);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const inputRef = useRef<HTMLInputElement>(null);
  const seq = useRef(0);
  const listId = useId();

  // Each opening starts from the default folder.
  useEffect(() => {
    if (!open) return;
    setText(defaultDir);
    setSuggestions([]);
    setHighlight(-1);
    setError("");
    setBusy(false);
  }, [open, defaultDir]);

  const suggest = (value: string, showRecent: boolean) => {
    const n = ++seq.current;
    const q = folderQuery(value);
    const own = showRecent ? recent : [];
    if (!q) {
      setSuggestions(folderSuggestions(own, [], ""));
      setHighlight(-1);
      return;
    }
    api
      .listAgentDirectoryEntries({ sessionId: "", workingDir: defaultDir, path: q.path, query: q.query, limit: LIST_LIMIT, recursive: false })
      .catch(() => [])
      .then((entries) => {
        if (n !== seq.current) return;
        setSuggestions(folderSuggestions(own, entries ?? [], value));
        setHighlight(-1);
      });
  };

  const close = () => {
    seq.current++;
    setSuggestions([]);
  };

  const take = (s: FolderSuggestion) => {
    const next = s.path.endsWith("/") ? s.path : `${s.path}/`;
    setText(next);
    setError("");
    suggest(next, false);
    inputRef.current?.focus();
  };

  const choose = async () => {
    close();
    try {
      const picked = await api.chooseDirectory(t("agent.folderChooseTitle"), text.trim() || defaultDir);
      if (picked) {
        setText(picked);
        setError("");
      }
    } catch (e) {
      setError(sentence(e));
    }
    inputRef.current?.focus();
  };

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (busy) return;
    close();
    const dir = text.trim();
    setBusy(true);
    setError("");
    try {
      await onCreate(dir.length > 1 && dir.endsWith("/") ? dir.slice(0, -1) : dir);
    } catch (err) {
      setError(sentence(err));
      inputRef.current?.select();
    } finally {
      setBusy(false);
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (suggestions.length === 0) {
      if (e.key === "ArrowDown") {
        e.preventDefault();
        suggest(text, true);
      }
      return;
    }
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      setHighlight((h) => (h < 0 ? (e.key === "ArrowDown" ? 0 : suggestions.length - 1) : moveHighlight(h, suggestions.length, e.key === "ArrowDown" ? 1 : -1)));
      return;
    }
    if ((e.key === "Enter" || e.key === "Tab") && highlight >= 0) {
      e.preventDefault();
      take(suggestions[highlight]);
    }
  };

  const formId = "agent-new-session-form";
  const listOpen = suggestions.length > 0;
  return (
    <Dialog
      open={open}
      onClose={onCancel}
      size="md"
      testId="agent-new-dialog"
      title={t("agent.newSession")}
      description={`${RUNTIME_TITLES[runtimeKind(runtime)]}${modelTitle ? ` · ${modelTitle}` : ""}`}
      initialFocus={inputRef}
      onEscapeKeyDown={(e) => {
        if (listOpen) {
          e.preventDefault();
          close();
        }
      }}
      footer={
        <ButtonGroup align="end">
          <Button data-testid="agent-folder-cancel" onClick={onCancel} disabled={busy}>
            {t("common.cancel")}
          </Button>
          <Button type="submit" form={formId} variant="primary" data-testid="agent-folder-create" busy={busy}>
            {t("agent.createSession")}
          </Button>
        </ButtonGroup>
      }
    >
      <form id={formId} className="form-stack" onSubmit={(e) => void submit(e)} noValidate>
        <Field label={t("agent.workingDir")} hint={t("agent.folderHint")} error={error} errorTestId="agent-folder-error">
          {(p) => (
            <div className="folder-field">
              <div className="folder-row">
                <Input
                  {...p}
                  ref={inputRef}
                  className="mono"
                  data-testid="agent-folder-input"
                  role="combobox"
                  aria-expanded={listOpen}
                  aria-controls={listId}
                  aria-autocomplete="list"
                  aria-activedescendant={highlight >= 0 ? `${listId}-${highlight}` : undefined}
                  autoComplete="off"
                  spellCheck={false}
                  value={text}
                  onChange={(e) => {
                    setText(e.target.value);
                    setError("");
                    suggest(e.target.value, true);
                  }}
                  onFocus={() => {
                    if (recent.length) suggest(text, true);
                  }}
                  onKeyDown={onKeyDown}
                  onBlur={() => setTimeout(close, 120)}
                />
                <Button data-testid="agent-folder-choose" onClick={() => void choose()} disabled={busy}>
                  {t("agent.folderChoose")}
                </Button>
              </div>
              <ul className="folder-suggestions" id={listId} role="listbox" aria-label={t("agent.workingDir")} data-testid="agent-folder-suggestions" hidden={!listOpen}>
                {suggestions.map((s, i) => (
                  <li
                    key={s.path}
                    id={`${listId}-${i}`}
                    role="option"
                    aria-selected={i === highlight}
                    className={i === highlight ? "folder-option folder-option-active" : "folder-option"}
                    data-path={s.path}
                    onMouseDown={(e) => {
                      e.preventDefault();
                      take(s);
                    }}
                  >
                    <span className="folder-option-path mono" data-user-content="">
                      <bdi dir="ltr">{s.path}</bdi>
                    </span>
                    {s.recent && <Badge>{t("agent.folderRecent")}</Badge>}
                  </li>
                ))}
              </ul>
            </div>
          )}
        </Field>
      </form>
    </Dialog>
  );
}
