import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { chosenChannel, trashQuestion } from "../projects/ProjectsList";
import { ScriptReview, runtimeText, type ScriptView } from "./ScriptReview";
import { PresetPicker, TONE_PRESETS, dataOf, writingRequest, type WriterFields } from "./ScriptWriter";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const FIELDS: WriterFields = {
  topic: " Galveston ",
  minutes: 8,
  tone: "",
  audience: "",
  points: "",
  links: "",
  structure: "",
  hook: "",
  linksOnly: false,
};

describe("the writing request", () => {
  it.each([
    ["a bullet line of the links box becomes a key point", "", "• The seawall\nhttps://a.example/x", ["The seawall"], ["https://a.example/x"]],
    ["numbered key points lose their markers", "1) First\n  2. Second\n- Third\n\n", "", ["First", "Second", "Third"], []],
    ["links in any case are kept trimmed, other lines follow the points", "Point", "  HTTP://B.example \nnot a link", ["Point", "not a link"], ["HTTP://B.example"]],
  ])("%s", (_name, points, links, wantPoints, wantUrls) => {
    const request = writingRequest({ ...FIELDS, points, links });
    expect(request.points).toEqual(wantPoints);
    expect(request.urls).toEqual(wantUrls);
    expect(request.topic).toBe(" Galveston ");
  });

  it("sends empty data for a file whose data URL has no comma", () => {
    expect(dataOf("data:text/plain;base64")).toBe("");
    expect(dataOf("data:text/plain;base64,SGk=")).toBe("SGk=");
  });
});

describe("preset picker", () => {
  function Harness({ initial, onChange }: { initial: string; onChange: (v: string) => void }) {
    return <PresetPicker label="Tone" presets={TONE_PRESETS} value={initial} onChange={onChange} placeholder="p" />;
  }

  it("shows a preset when own words equal its value, and own words otherwise", () => {
    render(<Harness initial={TONE_PRESETS[2][1]} onChange={() => {}} />);
    expect((screen.getByLabelText("Tone") as HTMLSelectElement).value).toBe(TONE_PRESETS[2][1]);
    cleanup();
    render(<Harness initial="tense" onChange={() => {}} />);
    expect((screen.getByLabelText("Tone in my own words") as HTMLInputElement).value).toBe("tense");
  });

  it("clears a preset's value when the customer chooses own words, and keeps typed words", () => {
    const change = vi.fn();
    render(<Harness initial={TONE_PRESETS[1][1]} onChange={change} />);
    fireEvent.change(screen.getByLabelText("Tone"), { target: { value: "\u0000own" } });
    expect(change).toHaveBeenLastCalledWith("");
    cleanup();
    const keep = vi.fn();
    render(<Harness initial="my words" onChange={keep} />);
    fireEvent.change(screen.getByLabelText("Tone"), { target: { value: "\u0000own" } });
    expect(keep).not.toHaveBeenCalled();
  });
});

describe("texts of the list and the review", () => {
  it.each([
    [59.6, "about 1:00"],
    [125, "about 2:05"],
    [0, "about 0:00"],
  ])("runtime %s reads %s", (seconds, text) => expect(runtimeText(seconds)).toBe(text));

  it.each([
    [0, ""],
    [1, "its finished video, "],
    [3, "its finished videos, "],
  ])("a move of a project with %s videos", (videos, clause) => {
    const text = trashQuestion({ name: "Apollo", trash: "Trash", size: 5 * 1024 * 1024, videos, busy: false });
    expect(text).toContain(`This moves the whole project folder (5 MB): ${clause}the voice recordings`);
    expect(text.startsWith('Move "Apollo" to the Trash?\n\n')).toBe(true);
  });

  it.each([
    ["", ["My channel"], "My channel"],
    ["", [], "My channel"],
    ["", ["My channel", "Cars"], ""],
    ["  Cars ", ["My channel"], "Cars"],
  ])("the field %j with channels %j chooses %j", (field, channels, chosen) => {
    expect(chosenChannel(field, channels as string[])).toBe(chosen);
  });
});

const SCRIPT: ScriptView = {
  title: "T",
  words: 9,
  runtime: 6,
  beats: [
    { id: "b1", text: "One line.", section: "Start", est_seconds: 2 },
    { id: "b2", text: "Two line.", section: "Start", est_seconds: 2 },
  ],
  flags: [
    { beat_id: "b1", type: "style", verdict: "sounds off", claim: "c" },
    { beat_id: "b2", type: "style", verdict: "sounds off", claim: "d" },
  ],
  voice: { score: 6, channel: "Cars", summary: "s", metrics: [] },
};

function review(script: ScriptView, handlers: Partial<Record<string, (...a: any[]) => void>> = {}) {
  const noop = () => {};
  return render(
    <ScriptReview
      script={script}
      busy={false}
      onSave={handlers.onSave || noop}
      onLock={handlers.onLock || noop}
      onFactCheck={noop}
      onRewrite={noop}
      onVoiceCheck={noop}
      onVoiceFix={noop}
      onReplace={noop}
      onNext={noop}
    />,
  );
}

describe("script review", () => {
  it("doesn't autosave while a line is blank, and saves the edit once it isn't", () => {
    vi.useFakeTimers();
    const save = vi.fn();
    review(SCRIPT, { onSave: save });
    const [first] = screen.getAllByLabelText("Line");
    fireEvent.change(first, { target: { value: "  " } });
    act(() => vi.advanceTimersByTime(2000));
    expect(save).not.toHaveBeenCalled();
    fireEvent.change(first, { target: { value: "New words." } });
    act(() => vi.advanceTimersByTime(1499));
    expect(save).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(save).toHaveBeenCalledTimes(1);
    expect(save.mock.calls[0][0][0].text).toBe("New words.");
  });

  it("saves a pending edit before it locks, and names the flagged lines in plural", () => {
    const calls: string[] = [];
    review(SCRIPT, { onSave: () => calls.push("save"), onLock: (l) => calls.push(`lock ${l}`) });
    fireEvent.change(screen.getAllByLabelText("Line")[1], { target: { value: "Changed." } });
    fireEvent.click(screen.getByRole("button", { name: "Approve script" }));
    expect(calls).toEqual(["save", "lock true"]);
    expect(screen.getByRole("button", { name: "Fix 2 lines in your voice" })).toBeTruthy();
    expect(screen.getAllByRole("heading", { name: "Start" })).toHaveLength(1);
  });

  it("keeps a line being typed when a new script view arrives", () => {
    const { rerender } = review(SCRIPT);
    fireEvent.change(screen.getAllByLabelText("Line")[0], { target: { value: "Mine." } });
    const saved = { ...SCRIPT, beats: [{ ...SCRIPT.beats[0], text: "Engine." }, { ...SCRIPT.beats[1], text: "Two, saved." }] };
    rerender(
      <ScriptReview
        script={saved}
        busy={false}
        onSave={() => {}}
        onLock={() => {}}
        onFactCheck={() => {}}
        onRewrite={() => {}}
        onVoiceCheck={() => {}}
        onVoiceFix={() => {}}
        onReplace={() => {}}
        onNext={() => {}}
      />,
    );
    const lines = screen.getAllByLabelText("Line") as HTMLTextAreaElement[];
    expect(lines.map((l) => l.value)).toEqual(["Mine.", "Two, saved."]);
  });
});
