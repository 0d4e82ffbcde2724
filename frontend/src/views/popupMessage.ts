// Campaign pop-up messages from the service: normalisation of the loose
// record, the service's Chinese default texts in the page's language, and
// the rule that a message on screen is not shown twice.

export interface RewardTier {
  tag: string;
  label: string;
  theme: string;
  amount: number;
  probability: number;
  has_probability: boolean;
  is_hit: boolean;
}

export interface RewardCard {
  tag: string;
  label: string;
  benefit_name: string;
  runtime_label: string;
  theme: string;
  valid_days: number;
  probability: number;
  amount: number;
  reward_pool: RewardTier[];
}

export interface PopupMessage {
  id: string;
  type: "text_notice" | "reward_reveal" | string;
  eyebrow: string;
  title: string;
  body: string;
  confirm_text: string;
  metadata: Record<string, unknown>;
  theme: string;
  reward_card: RewardCard | null;
  actions: { promo_url: string; promo_button_text: string; promo_copy_text: string };
  updated_at: string;
}

export const KNOWN_THEMES = ["slate", "amber", "emerald", "blue", "violet"];

type Loose = Record<string, unknown>;
const obj = (v: unknown): Loose => (v && typeof v === "object" && !Array.isArray(v) ? (v as Loose) : {});
const str = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");
const num = (v: unknown): number => {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
  return Number.isFinite(n) ? n : 0;
};

function tier(v: unknown): RewardTier {
  const t = obj(v);
  return {
    tag: str(t.tag),
    label: str(t.label),
    theme: str(t.theme),
    amount: num(t.amount),
    probability: num(t.probability),
    has_probability: t.has_probability === true,
    is_hit: t.is_hit === true,
  };
}

function rewardCard(v: unknown): RewardCard | null {
  if (!v || typeof v !== "object") return null;
  const c = obj(v);
  return {
    tag: str(c.tag),
    label: str(c.label),
    benefit_name: str(c.benefit_name),
    runtime_label: str(c.runtime_label),
    theme: str(c.theme),
    valid_days: num(c.valid_days),
    probability: num(c.probability),
    amount: num(c.amount),
    reward_pool: (Array.isArray(c.reward_pool) ? c.reward_pool : []).map(tier).filter((t) => t.amount > 0),
  };
}

// The message in its normal form; null without an `id`.
export function normalizePopup(raw: unknown): PopupMessage | null {
  const m = obj(raw);
  const id = str(m.id);
  if (!id) return null;
  const actions = obj(m.actions);
  return {
    id,
    type: str(m.type) || "text_notice",
    eyebrow: str(m.eyebrow),
    title: str(m.title),
    body: str(m.body),
    confirm_text: str(m.confirm_text),
    metadata: obj(m.metadata),
    theme: str(m.theme) || "slate",
    reward_card: rewardCard(obj(m.content).reward_card),
    actions: {
      promo_url: str(actions.promo_url),
      promo_button_text: str(actions.promo_button_text),
      promo_copy_text: str(actions.promo_copy_text),
    },
    updated_at: str(m.updated_at),
  };
}

// The theme used for drawing: a known one, else slate.
export const drawnTheme = (theme: string): string => (KNOWN_THEMES.includes(theme) ? theme : "slate");

// The service's Chinese default texts and their keys under "dashboard.popup".
export const POPUP_DEFAULTS: Record<string, string> = {
  通知: "notice",
  活动奖励: "campaignReward",
  活动资源包已到账: "benefitReady",
  知道了: "gotIt",
  立即查看: "viewNow",
  打开活动页: "openCampaign",
  复制活动链接: "copyCampaignLink",
};

// A text as shown: a Chinese default (or an empty text, which takes
// `fallback`, the key of its default) in the page's language.
export function popupText(text: string, fallback: string, t: (key: string) => string): string {
  const trimmed = text.trim();
  if (trimmed === "") return t(`dashboard.popup.${fallback}`);
  const key = Object.prototype.hasOwnProperty.call(POPUP_DEFAULTS, trimmed) ? POPUP_DEFAULTS[trimmed] : undefined;
  return key ? t(`dashboard.popup.${key}`) : text;
}

// Whether `next` is the message already on screen.
export function sameMessage(shown: PopupMessage | null, next: PopupMessage | null): boolean {
  return !!shown && !!next && shown.id === next.id && shown.updated_at === next.updated_at;
}

export const TIERS_AT_FIRST = 4;
