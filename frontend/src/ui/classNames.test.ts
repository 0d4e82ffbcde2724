import { describe, expect, it } from "vitest";
import { definedClasses, missingClasses, usedClasses } from "../../scripts/check-class-names.mjs";

describe("class-name check", () => {
  it("reads the classes of every selector, inside @media too, and none of the declarations", () => {
    const css = `
      /* .commented { } */
      .a, .b:hover > .c { color: red; }
      @media (prefers-color-scheme: dark) { .d[data-x=".nope"] { width: 0.5em; } }
      .e::after { content: ".f"; }
    `;
    expect([...definedClasses(css)].sort()).toEqual(["a", "b", "c", "d", "e"]);
  });

  it.each([
    ["a literal", `<div className="a b" />`, ["a", "b"]],
    ["both branches of a condition, not its test", `<div className={x === "no" ? "a" : "b"} />`, ["a", "b"]],
    ["the right side of &&", `<div className={cx("a", on && "b", t("no"))} />`, ["a", "b"]],
    ["template words and a prefix before a substitution", "<div className={`a b-${kind} ${on ? \"c\" : \"\"}`} />", ["a", "b-*", "c"]],
    ["a joined array", `<div className={["a", on ? "b" : ""].join(" ")} />`, ["a", "b"]],
    ["other class attributes and cx anywhere", `const k = cx("a"); <T listClassName="b" />`, ["a", "b"]],
    ["the end of a dynamic name after a substitution is skipped", "<div className={`x-${k}-end y`} />", ["x-*", "y"]],
  ])("finds %s", (_name, source, want) => {
    const got = usedClasses(source).map((u) => (u.prefix ? `${u.name}*` : u.name));
    expect(got.sort()).toEqual([...want].sort());
  });

  it("reports a class without a rule with its file and line, and a prefix no class starts with", () => {
    const sources = { "v.tsx": `const a = 1;\n<div className={cx("ok", "gone", \`tone-\${t}\`, \`ok-\${t}\`)} />` };
    const sheets = { "s.css": ".ok { } .ok-x { }" };
    expect(missingClasses(sources, sheets)).toEqual([
      { file: "v.tsx", line: 2, name: "gone", prefix: false },
      { file: "v.tsx", line: 2, name: "tone-", prefix: true },
    ]);
  });
});
