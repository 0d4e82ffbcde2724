import { describe, expect, it } from "vitest";
import { checkAttachments, formatPrice, imageFileName, MAX_ATTACHMENT_BYTES, usageParts } from "./chatState";

describe("chat tab rules", () => {
  it("refuses non-images, a seventh image and files over 8 MiB", () => {
    const img = (name: string, size = 10) => ({ name, type: "image/png", size });
    expect(checkAttachments([{ name: "a.txt", type: "text/plain", size: 1 }, img("b")], 0)).toEqual({
      accepted: [1],
      refusal: { kind: "notImage" },
    });
    expect(checkAttachments([img("a"), img("b")], 5)).toEqual({ accepted: [0], refusal: { kind: "tooMany" } });
    expect(checkAttachments([img("big", MAX_ATTACHMENT_BYTES + 1)], 0)).toEqual({
      accepted: [],
      refusal: { kind: "tooLarge", name: "big" },
    });
    expect(checkAttachments([img("edge", MAX_ATTACHMENT_BYTES)], 0).accepted).toEqual([0]);
  });

  it("names saved images from the title, model and time", () => {
    const png = { dataURL: "data:image/png;base64,AA" };
    expect(imageFileName("A cat: big?", "gpt/image", "2026-03-11T10:15:00.5Z", 0, png)).toBe(
      "A-cat-big-gpt-image-2026-03-11T10-15-00-5Z-1.png",
    );
    expect(imageFileName("", "", undefined, 1, { dataURL: "data:image/jpeg;base64,AA" }, () => 42)).toBe(
      "veltrix-image-42-2.jpg",
    );
    expect(imageFileName("t", "", undefined, 0, { url: "https://h/x/y.WEBP?s=1" })).toBe("t-1.webp");
    expect(imageFileName("..t..", "", undefined, 0, { url: "https://h/x" })).toBe("t-1.png");
    expect(imageFileName("t", "", undefined, 0, { dataURL: "data:image/svg+xml;base64,AA" })).toBe("t-1.svg");
  });

  it("shows only non-zero usage and prices with four decimals", () => {
    expect(usageParts({ inputTokens: 12, outputTokens: 0, totalTokens: 12 })).toEqual([
      ["chat.usageInput", 12],
      ["chat.usageTotal", 12],
    ]);
    expect(usageParts(null)).toEqual([]);
    expect(formatPrice(0.15)).toBe("0.1500/MTok");
  });
});
