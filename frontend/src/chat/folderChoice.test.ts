import { describe, expect, it } from "vitest";
import { folderQuery, folderSuggestions, recentFolders } from "./folderChoice";

describe("folder choice of a new session", () => {
  it.each([
    ["", null],
    ["   ", null],
    ["/", { path: "/", query: "" }],
    ["/ho", { path: "/", query: "ho" }],
    ["/home/ann/", { path: "/home/ann", query: "" }],
    ["/home/ann/pro jects 项", { path: "/home/ann", query: "pro jects 项" }],
    ["  /tmp/x  ", { path: "/tmp", query: "x" }],
    ["work", { path: "", query: "work" }],
    ["work/a", { path: "work", query: "a" }],
  ])("asks the listing for %j", (text, want) => {
    expect(folderQuery(text)).toEqual(want);
  });

  it("offers each session folder once, the most recently changed first", () => {
    const sessions = [
      { workingDir: "/a", updatedAt: "2026-01-01T00:00:00Z" },
      { workingDir: "/b", updatedAt: "2026-01-03T00:00:00Z" },
      { workingDir: " ", updatedAt: "2026-01-04T00:00:00Z" },
      { workingDir: "/a", updatedAt: "2026-01-05T00:00:00Z" },
      { updatedAt: "2026-01-06T00:00:00Z" },
    ];
    expect(recentFolders(sessions)).toEqual(["/a", "/b"]);
    expect(recentFolders(sessions, 1)).toEqual(["/a"]);
  });

  it("puts matching recent folders first and lists only folders not already offered", () => {
    const listed = [
      { path: "/home/ann/proj", isDir: true },
      { path: "/home/ann/notes.txt", isDir: false },
      { path: "/home/ann/play/", isDir: true },
    ];
    expect(folderSuggestions(["/home/ann/proj", "/srv/x"], listed, "/home/ann/p")).toEqual([
      { path: "/home/ann/proj", recent: true },
      { path: "/home/ann/play", recent: false },
    ]);
    expect(folderSuggestions(["/a", "/b"], [], "")).toEqual([
      { path: "/a", recent: true },
      { path: "/b", recent: true },
    ]);
    // The folder typed in full is not offered again.
    expect(folderSuggestions(["/a"], [], "/a/")).toEqual([]);
  });
});
