import { describe, expect, it } from "vitest";
import { aiShotCap, cleanPastedKey, slotState, type ProviderInfo, type SlotInfo, type SlotValue, type Statuses } from "./services";

const KEYED: ProviderInfo = {
  id: "claude",
  slot: "llm",
  display_name: "Claude",
  fields: [{ key: "api_key", label: "API key", type: "secret", required: true }],
};
const byId: Record<string, ProviderInfo> = { claude: KEYED };
const needed: SlotInfo = { slot: "llm", name: "Script writer", multi: false, required: ["long"], providers: [KEYED] };
const optional: SlotInfo = { slot: "music", name: "Music", multi: true, required: [], providers: [] };

const on = (id: string, extra = {}) => ({ id, enabled: true, config: {}, ...extra });

describe("slotState", () => {
  const cases: [string, SlotInfo, SlotValue, Statuses, boolean, string, boolean][] = [
    ["a needed slot with nothing", needed, null, {}, false, "Not set up", false],
    ["an optional slot with nothing", optional, [], {}, false, "Off", false],
    ["entries that are off count as none", optional, [{ id: "a", enabled: false }], {}, false, "Off", false],
    ["a test running", optional, [on("a")], { a: { state: "testing" } }, false, "Checking…", false],
    ["all tested, one still unknown", optional, [on("a"), on("b")], { a: { state: "ok" } }, true, "Checking…", false],
    ["a local voice not downloaded yet", optional, [on("a")], { a: { state: "pending" } }, false, "Downloads when needed", true],
    ["one ok", optional, [on("a")], { a: { state: "ok" } }, false, "✓ Ready", true],
    [
      "one ok and two failed",
      optional,
      [on("a"), on("b"), on("c")],
      { a: { state: "ok" }, b: { state: "fail" }, c: { state: "fail" } },
      false,
      "✓ Ready · 2 has a problem",
      true,
    ],
    ["pending beside a failure", optional, [on("a"), on("b")], { a: { state: "pending" }, b: { state: "fail" } }, false, "Needs attention", false],
    ["a required key never saved", needed, on("claude"), {}, false, "Needs a key", false],
    ["an empty masked key", needed, on("claude", { config: { api_key: { masked: "" } } }), {}, false, "Needs a key", false],
    ["a saved key never tested", needed, on("claude", { config: { api_key: { masked: "sk-…abcd" } } }), {}, false, "Not tested yet", false],
  ];
  it.each(cases)("%s", (_, slot, value, statuses, testingAll, text, ready) => {
    const s = slotState(slot, value, byId, statuses, testingAll);
    expect([s.text, s.ready]).toEqual([text, ready]);
  });
});

describe("cleanPastedKey", () => {
  it.each([
    ['Bearer "sk-ant-abc\n123"', "sk-ant-abc123"],
    ["API_KEY = 'abc-123'", "abc-123"],
    ["apikey:<abc>", "abc"],
    ["  “abc def”  ", "abcdef"],
    ["token token123", "token123"],
    ["   ", ""],
  ])("%j gives %j", (pasted, key) => expect(cleanPastedKey(pasted)).toBe(key));
});

describe("aiShotCap", () => {
  it.each([
    ["80", 50],
    ["-3", 0],
    ["abc", 0],
    ["", 0],
    ["4.6", 5],
  ])("%j gives %d", (text, n) => expect(aiShotCap(text)).toBe(n));
});
