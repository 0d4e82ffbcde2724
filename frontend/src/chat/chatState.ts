// The chat tab's records and its pure rules: the session list, attachment
// checks, the usage line and the file name of a saved image.

export interface ChatModel {
  id: string;
  title?: string;
  inputPrice?: number;
  outputPrice?: number;
  billingMultiplier?: number;
}

export interface ChatOverview {
  supported?: boolean;
  loggedIn?: boolean;
  runtimes?: Array<{ id: string; models?: ChatModel[] | null; imageModels?: ChatModel[] | null }> | null;
}

export interface ChatAttachment {
  id?: string;
  name?: string;
  mediaType?: string;
  dataURL?: string;
  size?: number;
}

export interface ChatImage {
  url?: string;
  dataURL?: string;
  revisedPrompt?: string;
}

export interface ChatUsage {
  inputTokens?: number;
  outputTokens?: number;
  totalTokens?: number;
}

export interface ChatMessage {
  id: string;
  role: string;
  content: string;
  messageType?: string;
  attachments?: ChatAttachment[] | null;
  images?: ChatImage[] | null;
  model?: string;
  usage?: ChatUsage | null;
  createdAt?: string;
  pending?: boolean;
}

export interface ChatSession {
  id: string;
  runtime: string;
  mode?: string;
  model: string;
  title: string;
  messages: ChatMessage[] | null;
  createdAt?: string;
  updatedAt?: string;
}

export interface ChatSessionSummary {
  id: string;
  runtime: string;
  model: string;
  title: string;
  preview?: string;
  messageCount: number;
  createdAt?: string;
  updatedAt?: string;
}

export interface ChatSendRequest {
  sessionId: string;
  content: string;
  attachments: ChatAttachment[];
  mode: string;
  model: string;
}

export type ChatMode = "chat" | "image_generation";

export const MAX_ATTACHMENTS = 6;
export const MAX_ATTACHMENT_BYTES = 8 * 1024 * 1024;

export function sortChatSessions<T extends { updatedAt?: string }>(list: T[]): T[] {
  return [...list].sort((a, b) => Date.parse(b.updatedAt ?? "") - Date.parse(a.updatedAt ?? "") || 0);
}

export function isDefaultTitle(title: string | undefined): boolean {
  const t = (title ?? "").trim();
  return t === "" || t === "New Chat";
}

export type AttachmentRefusal = { kind: "notImage" } | { kind: "tooMany" } | { kind: "tooLarge"; name: string };

// Which of `files` may be added beside `current` attachments, and the first
// refusal to show.
export function checkAttachments(
  files: Array<{ name: string; type: string; size: number }>,
  current: number,
): { accepted: number[]; refusal: AttachmentRefusal | null } {
  const accepted: number[] = [];
  let refusal: AttachmentRefusal | null = null;
  files.forEach((f, i) => {
    if (!f.type.startsWith("image/")) {
      refusal ??= { kind: "notImage" };
      return;
    }
    if (f.size > MAX_ATTACHMENT_BYTES) {
      refusal ??= { kind: "tooLarge", name: f.name };
      return;
    }
    if (current + accepted.length >= MAX_ATTACHMENTS) {
      refusal ??= { kind: "tooMany" };
      return;
    }
    accepted.push(i);
  });
  return { accepted, refusal };
}

// The non-zero token counts as [label key, count].
export function usageParts(u: ChatUsage | null | undefined): Array<[string, number]> {
  if (!u) return [];
  const parts: Array<[string, number]> = [
    ["chat.usageInput", u.inputTokens ?? 0],
    ["chat.usageOutput", u.outputTokens ?? 0],
    ["chat.usageTotal", u.totalTokens ?? 0],
  ];
  return parts.filter(([, n]) => n !== 0);
}

export function formatPrice(price: number): string {
  return `${price.toFixed(4)}/MTok`;
}

function cleanPart(text: string): string {
  return text
    .replace(/[\\/:*?"<>|\s]/g, "-")
    .replace(/-+/g, "-")
    .replace(/^[.-]+|[.-]+$/g, "");
}

function extensionOf(image: ChatImage): string {
  const m = /^data:image\/([a-z0-9.+-]+)[;,]/i.exec(image.dataURL ?? "");
  if (m) {
    const t = m[1].toLowerCase();
    if (t === "jpeg" || t === "jpg") return ".jpg";
    if (t === "png" || t === "webp" || t === "gif") return `.${t}`;
    if (t === "svg+xml") return ".svg";
  }
  try {
    const path = new URL(image.url ?? "", "http://x/").pathname.toLowerCase();
    const ext = /\.(png|jpe?g|webp|gif|svg)$/.exec(path);
    if (ext) return ext[1] === "jpeg" ? ".jpg" : `.${ext[1]}`;
  } catch {
    // not a URL: the default below
  }
  return ".png";
}

// The suggested file name of the index-th (from 0) image of a message.
export function imageFileName(
  sessionTitle: string,
  model: string,
  createdAt: string | undefined,
  index: number,
  image: ChatImage,
  now: () => number = Date.now,
): string {
  const time = createdAt ? createdAt.replace(/[:.]/g, "-") : "";
  const parts = [sessionTitle, model, time].map(cleanPart).filter(Boolean);
  const base = parts.length ? parts.join("-") : `veltrix-image-${now()}`;
  return `${base}-${index + 1}${extensionOf(image)}`;
}
