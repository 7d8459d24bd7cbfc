import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { JobBar, ProjectPage, lastLogLine } from "./ProjectPage";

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

describe("job bar", () => {
  it("asks to stop once, says so until the job ends, and starts fresh for the next job", () => {
    const onCancel = vi.fn();
    const onClose = vi.fn();
    const job = (id: string, status: string, more = {}) => ({ id, kind: "build", title: "Build", status, stage: "voice", fraction: 0.42, ...more });
    const { rerender } = render(<JobBar job={job("a", "running")} onCancel={onCancel} onClose={onClose} />);
    expect(screen.getByText("voice")).toBeTruthy();
    expect(screen.getByText("42%")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    const stopping = screen.getByRole("button", { name: "Stopping…" }) as HTMLButtonElement;
    expect(stopping.disabled).toBe(true);
    fireEvent.click(stopping);
    expect(onCancel).toHaveBeenCalledTimes(1);

    rerender(<JobBar job={job("a", "cancelled")} onCancel={onCancel} onClose={onClose} />);
    expect(screen.getByText("cancelled")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(onClose).toHaveBeenCalledTimes(1);

    rerender(<JobBar job={job("b", "running")} onCancel={onCancel} onClose={onClose} />);
    expect(screen.getByRole("button", { name: "Cancel" })).toBeTruthy();
  });

  it("shows a failed job's sentence with its report number", () => {
    const error = "The narration couldn't be made. Report 1A2B3C saved.";
    render(<JobBar job={{ id: "a", kind: "build", title: "Build", status: "failed", error, report: "1A2B3C" }} onCancel={() => {}} onClose={() => {}} />);
    expect(screen.getByText(error)).toBeTruthy();
    expect(screen.getByRole("button", { name: "Copy details" })).toBeTruthy();
  });
});
