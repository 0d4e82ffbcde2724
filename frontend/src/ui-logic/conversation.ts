// How the conversation shows messages that are not what they seem to be.

// Claude Code writes this marker as a user message when the user interrupts
// a turn ("[Request interrupted by user]", or "... for tool use]" during a
// tool call). The stored history keeps it; the conversation shows it as a
// muted notice, not as something the user typed.
const INTERRUPT_MARKER = /^\[Request interrupted by user(?: for tool use)?\]$/;

export interface MessageLike {
  role?: string;
  content?: string;
  messageType?: string;
}

export function isInterruptMarker(m: MessageLike | null | undefined): boolean {
  if (!m || m.role !== "user") return false;
  return INTERRUPT_MARKER.test((m.content ?? "").trim());
}
