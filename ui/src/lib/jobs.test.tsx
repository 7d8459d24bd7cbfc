import { cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { JobView } from "./helpers";
import { followJob } from "./jobs";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

function Follower({ id, onFinished }: { id: string | null; onFinished: (v: JobView) => void }) {
  const view = followJob(id, onFinished);
  return <span data-testid="status">{view?.status ?? "none"}</span>;
}

describe("followJob", () => {
  it("reports a job that is already done once and polls no more", async () => {
    const fetch = vi.fn(async () => new Response(JSON.stringify({ id: "j1", status: "done" })));
    vi.stubGlobal("fetch", fetch);
    const finished = vi.fn();
    const { rerender } = render(<Follower id="j1" onFinished={finished} />);
    await waitFor(() => expect(finished).toHaveBeenCalledTimes(1));
    await new Promise((r) => setTimeout(r, 800));
    expect(fetch).toHaveBeenCalledTimes(1);
    rerender(<Follower id={null} onFinished={finished} />);
    rerender(<Follower id="j1" onFinished={finished} />);
    await waitFor(() => expect(fetch).toHaveBeenCalledTimes(2));
    expect(finished).toHaveBeenCalledTimes(1);
  });

  it("stops when the engine says the job is unknown or can't be reached", async () => {
    const unknown = vi.fn(async () => new Response(JSON.stringify({ error: "Missing or unknown: 'No job j2'" }), { status: 400 }));
    vi.stubGlobal("fetch", unknown);
    render(<Follower id="j2" onFinished={() => {}} />);
    await waitFor(() => expect(unknown).toHaveBeenCalledTimes(1));
    await new Promise((r) => setTimeout(r, 800));
    expect(unknown).toHaveBeenCalledTimes(1);

    const gone = vi.fn(async () => {
      throw new TypeError("Failed to fetch");
    });
    vi.stubGlobal("fetch", gone);
    render(<Follower id="j3" onFinished={() => {}} />);
    await waitFor(() => expect(gone).toHaveBeenCalledTimes(1));
    await new Promise((r) => setTimeout(r, 800));
    expect(gone).toHaveBeenCalledTimes(1);
  });
});
