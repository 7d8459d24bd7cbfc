import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { latestPackage, packageSize, VideoPanel } from "./VideoStep";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

describe("the editor package", () => {
  it.each([
    [1_234_567_890, "1.2 GB"],
    [1_000_000_000, "1.0 GB"],
    [999_999_999, "1000 MB"],
    [5_600_000, "6 MB"],
    [400_000, "1 MB"],
  ])("%d bytes read %j", (bytes, text) => expect(packageSize(bytes)).toBe(text));

  it("is the newest handoff job that finished", () => {
    const jobs = [
      { id: "4", kind: "render", status: "done", result: { video: "v.mp4" } },
      { id: "3", kind: "handoff", status: "failed" },
      { id: "2", kind: "handoff", status: "done", result: { zip: "/p/exports/new.zip", bytes: 10 } },
      { id: "1", kind: "handoff", status: "done", result: { zip: "/p/exports/old.zip", bytes: 20 } },
    ];
    expect(latestPackage(jobs)).toEqual({ zip: "/p/exports/new.zip", bytes: 10 });
    expect(latestPackage(jobs.slice(0, 2))).toBeNull();
    expect(latestPackage(undefined)).toBeNull();
  });

  it("shows its size and missing files, and shows the zip (else the folder) in the file manager", async () => {
    const fetch = vi.fn(async (url: string, _init?: RequestInit) => {
      const path = new URL(url).pathname;
      if (path === "/storage/keep") return json({ error: "No video yet." }, 400);
      if (path === "/reveal") return json({ ok: true });
      return json({ error: "Not found" }, 404);
    });
    vi.stubGlobal("fetch", fetch);
    const view = (result: Record<string, unknown>) => ({
      dir: "/p",
      jobs: [{ id: "1", kind: "handoff", status: "done", result }],
    });
    // The path the button asked the engine to show.
    const revealedBy = async (button: HTMLElement) => {
      fetch.mockClear();
      fireEvent.click(button);
      const call = () => fetch.mock.calls.find(([u]) => new URL(u).pathname === "/reveal");
      await waitFor(() => expect(call()).toBeTruthy());
      return JSON.parse(String(call()![1]!.body)).path;
    };
    const { rerender } = render(
      <VideoPanel view={view({ zip: "/p/exports/v.zip", folder: "/p/handoff", bytes: 1_234_567_890, missing: ["a.mp4", "b.wav"] })} busy={false} onRender={() => {}} />,
    );
    const button = screen.getByRole("button", { name: "Show editor package (1.2 GB) ⚠" });
    expect(button.getAttribute("title")).toBe("2 file(s) were missing; README.txt in the package lists them");
    expect(await revealedBy(button)).toBe("/p/exports/v.zip");

    rerender(<VideoPanel view={view({ folder: "/p/handoff", missing: 0 })} busy={false} onRender={() => {}} />);
    const plain = screen.getByRole("button", { name: "Show editor package" });
    expect(plain.getAttribute("title")).toBe("The zip next to the video");
    expect(await revealedBy(plain)).toBe("/p/handoff");
  });
});
