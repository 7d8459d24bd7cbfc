import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { failedText } from "./RemoveAppCard";
import { ServicesSettings } from "./ServicesSettings";
import { limitOf } from "./SpendingCard";
import { freedText, spaceAction, type ProjectRow } from "./StorageTab";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const MIB = 1024 ** 2;

function project(finished: boolean, spare: number, footage: number, render_cache: number): ProjectRow {
  return { dir: "/p", name: "p", archived: null, kept: null, building: false, finished, spare, usage: { total: 0, footage, render_cache } };
}

describe("storage texts and actions", () => {
  it.each([
    ["finished, 50 MiB spare", project(true, 50 * MIB, 0, 0), null],
    ["finished, 51 MiB spare", project(true, 51 * MIB, 0, 0), "free"],
    ["finished, 40 MiB spare", project(true, 40 * MIB, 500 * MIB, 0), null],
    ["unfinished, 150 MiB footage and 60 MiB render cache", project(false, 0, 150 * MIB, 60 * MIB), "tidy"],
    ["unfinished, 150 MiB footage and 50 MiB render cache", project(false, 0, 150 * MIB, 50 * MIB), null],
    ["archived", { ...project(true, 900 * MIB, 0, 0), archived: 1 }, null],
  ])("%s", (_, p, action) => expect(spaceAction(p)).toBe(action));

  it("counts freed videos only when there are some", () => {
    expect(freedText(300 * MIB, 3)).toBe("Freed 300 MB from 3 videos.");
    expect(freedText(300 * MIB, 1)).toBe("Freed 300 MB from 1 video.");
    expect(freedText(300 * MIB)).toBe("Freed 300 MB.");
  });

  it("reads an empty or unreadable limit as none", () => {
    expect([limitOf(""), limitOf("abc"), limitOf("-2"), limitOf("2.5")]).toEqual([0, 0, 0, 2.5]);
  });

  it("names at most three files that were in use, in the platform's words", () => {
    expect(failedText([{ path: "/a" }], "mac")).toBe(
      "1 item couldn't be removed because it was in use: /a. You can delete it after quitting.",
    );
    const five = ["/a", "/b", "/c", "/d", "/e"].map((path) => ({ path }));
    expect(failedText(five, "windows")).toBe(
      "5 items couldn't be removed because they were in use: /a, /b, /c. Uninstalling the app clears what is left.",
    );
  });
});

describe("ServicesSettings", () => {
  const catalog = [
    {
      slot: "llm",
      name: "Script writer",
      multi: false,
      required: ["long"],
      providers: [
        { id: "claude", slot: "llm", display_name: "Claude", fields: [] },
        { id: "openai", slot: "llm", display_name: "OpenAI", fields: [] },
      ],
    },
  ];
  const stackWith = (llm: string | null) => ({
    active: "Default",
    profiles: { Default: { llm: llm && { id: llm, enabled: true, config: {} } } },
  });

  it("shows the latest change when two answers arrive in reverse order", async () => {
    const held: (() => void)[] = [];
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string, init: RequestInit) => {
        const path = new URL(url).pathname;
        if (path === "/providers") return new Response(JSON.stringify(catalog));
        if (path === "/providers/health") return new Response(JSON.stringify({ results: [] }));
        if (path === "/stack" && init.method === "GET") return new Response(JSON.stringify(stackWith(null)));
        const chosen = JSON.parse(String(init.body)).value?.id ?? null;
        return new Promise<Response>((resolve) => held.push(() => resolve(new Response(JSON.stringify(stackWith(chosen))))));
      }),
    );
    render(<ServicesSettings />);
    fireEvent.click(await screen.findByRole("button", { name: /Script writer/ }));
    const select = screen.getByRole("combobox") as HTMLSelectElement;
    const picker = () => screen.getAllByRole("combobox")[0] as HTMLSelectElement;
    fireEvent.change(select, { target: { value: "claude" } });
    fireEvent.change(picker(), { target: { value: "openai" } });
    await waitFor(() => expect(held).toHaveLength(2));
    held[1]();
    held[0]();
    await new Promise((r) => setTimeout(r, 50));
    expect(picker().value).toBe("openai");
    expect(screen.getByRole("button", { name: /Script writer · OpenAI/ })).toBeTruthy();
  });
});
