import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { askConfirm, askText, DialogHost, showAlert } from "./dialogs";

afterEach(cleanup);

const key = (k: string) => act(() => void fireEvent.keyDown(window, { key: k }));

describe("dialogs", () => {
  it("show one at a time in call order, each with its own answer", async () => {
    const first = askConfirm("First?");
    const second = askConfirm("Second?", "Yes", "No");
    render(<DialogHost />);
    expect(await screen.findByText("First?")).toBeTruthy();
    expect(screen.queryByText("Second?")).toBeNull();
    await key("Enter");
    expect(await first).toBe(true);
    expect(await screen.findByText("Second?")).toBeTruthy();
    await act(async () => void fireEvent.click(screen.getByText("No")));
    expect(await second).toBe(false);
  });

  it("give null for a blank text and the trimmed text on Enter", async () => {
    render(<DialogHost />);
    const blank = askText("Name?", "   ");
    await screen.findByText("Name?");
    await key("Enter");
    expect(await blank).toBeNull();

    const named = askText("Name?", "  Trip  ");
    await screen.findByText("Name?");
    await key("Enter");
    expect(await named).toBe("Trip");

    const escaped = askText("Name?", "kept");
    await screen.findByText("Name?");
    await key("Escape");
    expect(await escaped).toBeNull();
  });

  it("settle an alert on Escape as on OK", async () => {
    render(<DialogHost />);
    const alert = showAlert("Done.");
    await screen.findByText("Done.");
    await key("Escape");
    await expect(alert).resolves.toBeUndefined();
  });
});
