import { describe, expect, it } from "vitest";
import { compareVersions, isNewerVersion, normalizeVersion } from "./version";
import { withLatest } from "../views/dashboardLogic";

// The table the program's own version test reads too.
import TABLE from "../../../tests/testdata/version_offers.tsv?raw";

function offers(): Array<[string, string, boolean]> {
  return TABLE
    .split("\n")
    .filter((l) => l.trim() !== "" && !l.startsWith("#"))
    .map((l) => {
      const [offered, installed, newer] = l.split("\t");
      return [JSON.parse(offered) as string, JSON.parse(installed) as string, newer.trim() === "yes"];
    });
}

describe("update offers", () => {
  const rows = offers();
  it("reads the shared table", () => expect(rows.length).toBeGreaterThan(20));
  it.each(rows)("offered %j over installed %j: newer %s", (offered, installed, newer) => {
    expect(isNewerVersion(offered, installed)).toBe(newer);
  });
  it("never offers for values that are not texts", () => {
    expect(isNewerVersion(undefined, "1.0.0")).toBe(false);
    expect(isNewerVersion("1.0.1", null)).toBe(false);
  });
});

describe("version order", () => {
  it.each([
    ["1.4.5", "v1.4.6", -1],
    ["V1.2.3", "1.2.4", -1],
    ["1.4.6", "1.4.6+build.7", 0],
    ["1.2", "1.2.0", 0],
    ["1.0.0-alpha", "1.0.0", -1],
    ["1.0.0-alpha.1", "1.0.0-alpha.beta", -1],
    ["1.0.0-01", "1.0.0-1", 1],
    ["1.0.0-", "1.0.0", 0],
    ["1.2.x", "1.2.3", null],
    ["", "1.0.0", null],
  ] as const)("%j against %j", (a, b, want) => {
    expect(compareVersions(a, b)).toBe(want);
  });
  it("normalises blanks, one v and build metadata", () => {
    expect(normalizeVersion(" v1.2.3+meta ")).toBe("1.2.3");
    expect(normalizeVersion("V1.2.3")).toBe("1.2.3");
    expect(normalizeVersion("vv1")).toBe("v1");
  });
});

describe("the dashboard's agent state", () => {
  it("offers an update only for a newer version, and forgets it once installed", () => {
    const installed = { installed: true, currentVersion: "2.1.347" };
    expect(withLatest(installed, "v2.1.347")).toMatchObject({ latestVersion: "v2.1.347", updateAvailable: false });
    expect(withLatest(installed, "2.1.346")).toMatchObject({ updateAvailable: false });
    const offered = withLatest(installed, "v2.1.348");
    expect(offered.updateAvailable).toBe(true);
    // After the upgrade the program reports the new version: no offer.
    expect(withLatest({ ...offered, currentVersion: "2.1.348" }, "v2.1.348").updateAvailable).toBe(false);
  });
});
