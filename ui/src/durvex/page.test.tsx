import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ProjectPage, lastLogLine } from "./ProjectPage";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

describe("project page", () => {
  it("follows a job that was queued when it opened, and loads the project again when it ends", async () => {
    let polls = 0;
    let loads = 0;
    const fetch = vi.fn(async (url: string) => {
      const path = new URL(url).pathname;
      if (path === "/project") {
        loads += 1;
        return json({
          dir: "/p",
          name: "Apollo",
          jobs: loads === 1 ? [{ id: "j1", kind: "generate", status: "queued" }] : [{ id: "j1", kind: "generate", status: "done" }],
        });
      }
      if (path === "/jobs/j1") {
        polls += 1;
        return json({ id: "j1", kind: "generate", title: "Writing", status: polls < 2 ? "running" : "done", fraction: 0.5, stage: "drafting", log: ["12:00:01 Drafting the script"] });
      }
      return json({ error: "Not found" }, 404);
    });
    vi.stubGlobal("fetch", fetch);
    render(<ProjectPage dir="/p" onBack={() => {}} />);
    await screen.findByText("Writing");
    expect(screen.getByText("Drafting the script")).toBeTruthy();
    await waitFor(() => expect(loads).toBe(2), { timeout: 3000 });
    await screen.findByRole("button", { name: "Dismiss" });
    // No script yet: the writer shows and the later steps are closed.
    expect(screen.getByRole("tab", { name: "Write from a topic" })).toBeTruthy();
    expect((screen.getByRole("button", { name: "2 Build" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "3 Video" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("enables the video step for a planned build without a video", async () => {
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => json({ dir: "/p", name: "P", planned: true, jobs: [], script: { beats: [], locked: true } })),
    );
    render(<ProjectPage dir="/p" onBack={() => {}} />);
    await screen.findByText("✓ Approved");
    expect((screen.getByRole("button", { name: "3 Video" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it.each([
    [["12:00:01 Matching footage"], "Matching footage"],
    [["no stamp"], "no stamp"],
    [[], ""],
  ])("the job bar's last log line of %j is %j", (log, line) => expect(lastLogLine(log)).toBe(line));
});
