import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { allow, allowedLinks, draftOf, pageRows, pageSummary, pastedLinks, raisedLimits, startOptions, type LinkChoice } from "./buildOptions";
import { VideoSettings } from "./VideoSettings";
import { watchSpots } from "./VideoStep";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("where the build options start", () => {
  it("takes the draft over the last build, accuracy from the last build alone, and never refind", () => {
    const { options, captionsChosen } = startOptions({
      build_options: { aspect: "9:16", accuracy: "strict", music_auto: true, refind: true },
      build_draft: { music_auto: false, accuracy: "loose", height: 720 },
    });
    expect(options).toMatchObject({ aspect: "9:16", accuracy: "strict", music_auto: false, height: 720, refind: false, captions: true });
    expect(captionsChosen).toBe(false);
    expect(startOptions({ build_draft: { captions: false, aspect: "9:16" } }).options.captions).toBe(false);
  });

  it("stores neither refind nor an untouched captions choice in the draft", () => {
    const { options } = startOptions({});
    expect(draftOf({ ...options, refind: true }, false)).not.toHaveProperty("refind");
    expect(draftOf(options, false)).not.toHaveProperty("captions");
    expect(draftOf(options, true)).toHaveProperty("captions", false);
  });
});

describe("page links", () => {
  const sources = [
    { url: "https://a.example/x", title: "A" },
    { url: "https://b.example/y", title: "B" },
    { url: "ftp://c.example", title: "C" },
  ];

  it("lists a link pasted twice once and a pasted research link only as pasted", () => {
    const pasted = pastedLinks("https://a.example/x\nhttps://p.example https://p.example");
    const rows = pageRows(pasted, sources);
    expect(rows.map((r) => [r.url, r.from])).toEqual([
      ["https://a.example/x", "pasted"],
      ["https://p.example", "pasted"],
      ["https://b.example/y", "research"],
    ]);
  });

  it("unticking one research row while all are allowed leaves the others allowed", () => {
    const rows = pageRows([], [...sources, { url: "https://d.example", title: "D" }]);
    let choice: LinkChoice = { excluded: [], allowedResearch: [], allResearch: true };
    expect(allowedLinks(rows, choice)).toEqual(["https://a.example/x", "https://b.example/y", "https://d.example"]);
    choice = allow(rows, choice, "https://b.example/y", false);
    expect(choice.allResearch).toBe(false);
    expect(allowedLinks(rows, choice)).toEqual(["https://a.example/x", "https://d.example"]);
  });

  it.each([
    [{ page: "p", status: "ok", images: 0, videos: 0 }, "no photos or videos found", true],
    [{ page: "p", status: "login", note: "paywall" }, "needs a sign-in (paywall)", true],
    [{ page: "p", status: "ok", images: 1, videos: 2, embeds: 1 }, "1 photo · 2 videos", false],
  ])("summarises %j", (result, text, warn) => {
    const s = pageSummary(result);
    expect([s.text, s.warn]).toEqual([text, warn]);
  });
});

describe("money and spots", () => {
  it.each([
    [{ low: 1, high: 2.31, month: 0, settings: { per_video_usd: 2 } }, { per_video_usd: 3 }],
    [{ low: 1, high: 2.31, month: 10, settings: { per_month_usd: 20 } }, {}],
    [{ low: 1, high: 2.31, month: 18, settings: { per_month_usd: 20 } }, { per_month_usd: 21 }],
  ])("raising the limits for %j", (estimate, change) => expect(raisedLimits(estimate)).toEqual(change));

  it("offers the first eight spots in time order", () => {
    const spots = watchSpots({ score: 70, silence: [50, 40, 30, 20, 10], black: [[35, 1], [5, 2], [45, 1]], repeats: [1, 2] });
    expect(spots).toHaveLength(8);
    expect(spots.map((s) => s.t)).toEqual([5, 10, 20, 30, 35, 40, 45, 50]);
    expect(spots.some((s) => s.kind === "repeat")).toBe(false);
  });
});

describe("video settings card", () => {
  const view = { dir: "/p", updated: 1, script: { locked: true, sources: [] }, build_options: { aspect: "9:16" } };

  function mount(calls: { path: string; body: any }[]) {
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string, init?: RequestInit) => {
        calls.push({ path: new URL(url).pathname, body: init?.body ? JSON.parse(String(init.body)) : null });
        return new Response(JSON.stringify({ low: 0, high: 0, month: 0 }));
      }),
    );
    const build = vi.fn();
    render(<VideoSettings view={view} busy={false} onBuild={build} onApprove={() => {}} onOwnFile={() => {}} onOwnClear={() => {}} onVoice={() => {}} />);
    return build;
  }

  it("lets captions follow the shape until touched, and saves the draft only after a change", async () => {
    vi.useFakeTimers();
    const calls: { path: string; body: any }[] = [];
    mount(calls);
    const captions = () => (screen.getByLabelText("Captions on the video") as HTMLInputElement).checked;
    expect(captions()).toBe(true);
    await act(async () => vi.advanceTimersByTime(1000));
    expect(calls.filter((c) => c.path === "/project/build-draft")).toHaveLength(0);

    fireEvent.change(screen.getByLabelText("Shape"), { target: { value: "16:9" } });
    expect(captions()).toBe(false);
    fireEvent.click(screen.getByLabelText("Captions on the video"));
    fireEvent.change(screen.getByLabelText("Shape"), { target: { value: "1:1" } });
    expect(captions()).toBe(true);
    fireEvent.click(screen.getByLabelText("Background music"));
    fireEvent.click(screen.getByLabelText("Background music"));
    await act(async () => vi.advanceTimersByTime(600));
    const drafts = calls.filter((c) => c.path === "/project/build-draft");
    expect(drafts).toHaveLength(1);
    expect(drafts[0].body.options).toMatchObject({ aspect: "1:1", captions: true, music_auto: false });
    expect(drafts[0].body.options).not.toHaveProperty("refind");
  });

  it("builds with the options on screen", () => {
    const build = mount([]);
    fireEvent.click(screen.getByLabelText("Stop before rendering — plan every shot, then let me look before the video is made"));
    fireEvent.click(screen.getByRole("button", { name: "Build my video" }));
    expect(build.mock.calls[0][0]).toMatchObject({ aspect: "9:16", stop_before_render: true, page_links: [], refind: false });
  });
});
