import { describe, expect, it } from "vitest";
import { drawnTheme, normalizePopup, popupText, sameMessage } from "./popupMessage";

const t = (key: string) => `<${key}>`;

describe("pop-up normalisation", () => {
  it.each([[null], [{}], [{ id: "" }], [{ title: "no id" }], [[{ id: "1" }]]])("ignores %j", (raw) => {
    expect(normalizePopup(raw)).toBeNull();
  });

  it("fills the defaults", () => {
    expect(normalizePopup({ id: 7 })).toMatchObject({
      id: "7",
      type: "text_notice",
      theme: "slate",
      title: "",
      reward_card: null,
      actions: { promo_url: "", promo_button_text: "", promo_copy_text: "" },
      updated_at: "",
    });
  });

  it("keeps a reward card and drops tiers without a positive amount", () => {
    const m = normalizePopup({
      id: "r",
      type: "reward_reveal",
      theme: "amber",
      updated_at: "2026-12-01T00:00:00Z",
      content: {
        reward_card: {
          amount: "5",
          valid_days: 30,
          reward_pool: [
            { tag: "A", amount: 10, is_hit: true },
            { tag: "B", amount: 0 },
            { tag: "C", amount: -1 },
            { tag: "D", amount: "2.5", probability: 0.2, has_probability: true },
            { tag: "E" },
          ],
        },
      },
    });
    expect(m?.reward_card?.amount).toBe(5);
    expect(m?.reward_card?.reward_pool.map((x) => [x.tag, x.amount, x.is_hit])).toEqual([
      ["A", 10, true],
      ["D", 2.5, false],
    ]);
    expect(m?.reward_card?.reward_pool[1]).toMatchObject({ probability: 0.2, has_probability: true });
  });

  it("draws unknown themes as slate", () => {
    expect(["amber", "emerald", "blue", "violet", "slate", "pink", ""].map(drawnTheme)).toEqual([
      "amber",
      "emerald",
      "blue",
      "violet",
      "slate",
      "slate",
      "slate",
    ]);
  });
});

describe("pop-up texts", () => {
  it.each([
    ["通知", "x", "<dashboard.popup.notice>"],
    ["活动奖励", "x", "<dashboard.popup.campaignReward>"],
    ["活动资源包已到账", "x", "<dashboard.popup.benefitReady>"],
    ["知道了", "x", "<dashboard.popup.gotIt>"],
    ["立即查看", "x", "<dashboard.popup.viewNow>"],
    ["打开活动页", "x", "<dashboard.popup.openCampaign>"],
    ["复制活动链接", "x", "<dashboard.popup.copyCampaignLink>"],
    ["", "gotIt", "<dashboard.popup.gotIt>"],
    ["  ", "notice", "<dashboard.popup.notice>"],
    ["Custom title", "notice", "Custom title"],
    ["通知一下", "notice", "通知一下"],
  ])("%j shows as %s", (text, fallback, want) => {
    expect(popupText(text, fallback, t)).toBe(want);
  });
});

describe("pop-up repetition", () => {
  const a = normalizePopup({ id: "1", updated_at: "t1" });
  const same = normalizePopup({ id: "1", updated_at: "t1", title: "again" });
  const changed = normalizePopup({ id: "1", updated_at: "t2" });
  const other = normalizePopup({ id: "2", updated_at: "t1" });
  it.each([
    ["nothing shown", null, a, false],
    ["same id and time", a, same, true],
    ["changed time", a, changed, false],
    ["other id", a, other, false],
    ["nothing new", a, null, false],
  ] as const)("%s", (_n, shown, next, want) => {
    expect(sameMessage(shown, next)).toBe(want);
  });
});
