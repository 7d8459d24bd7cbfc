import { describe, expect, it } from "vitest";
import { brandKitSummary, vectorSize } from "./forms";
import { formatSize, jobRunning, reportIdOf } from "./helpers";
import { missingLists, recomputeReady, type SetupCheck } from "../setup/check";

describe("formatSize", () => {
  it.each([
    [0, "0 KB"],
    [-5, "0 KB"],
    [12 * 1024, "12 KB"],
    [1048576, "1 MB"],
    [37.4 * 1048576, "37 MB"],
    [1610612736, "1.5 GB"],
  ])("%d bytes read %s", (n, text) => expect(formatSize(n)).toBe(text));
});

describe("reportIdOf", () => {
  it.each([
    ["Something went wrong inside Kestrio. Report 3FA9C1 saved.", "3FA9C1"],
    ["Report 3fa9c1 saved.", ""],
    ["Report 3FA9C1A saved.", ""],
    ["no number here", ""],
    ["Report 12AB", ""],
  ])("%s", (text, id) => expect(reportIdOf(text)).toBe(id));
});

describe("jobRunning", () => {
  it("is true only while queued or running", () => {
    expect(jobRunning({ id: "a", status: "queued" })).toBe(true);
    expect(jobRunning({ id: "a", status: "running" })).toBe(true);
    expect(jobRunning({ id: "a", status: "done" })).toBe(false);
    expect(jobRunning(null)).toBe(false);
  });
});

describe("brandKitSummary", () => {
  it.each([
    [null, "No brand kit: videos use the standard look"],
    [{ kit: false }, "No brand kit: videos use the standard look"],
    [{ kit: true, on: true, parts: ["logo", "colours"] }, "Brand kit: logo, colours"],
    [{ kit: true, on: true, parts: [] }, "Brand kit (nothing set yet)"],
    [{ kit: true, on: false }, "Brand kit switched off"],
  ])("%j", (summary, text) => expect(brandKitSummary(summary)).toBe(text));
});

describe("vectorSize", () => {
  it("puts the longer side at 1024", () => {
    expect(vectorSize(200, 100)).toEqual([1024, 512]);
    expect(vectorSize(3000, 1500)).toEqual([1024, 512]);
    expect(vectorSize(0, 0)).toEqual([1024, 1024]);
  });
});

describe("setup lists", () => {
  it("names only the missing model when the tools are there", () => {
    const models = { ok: false, size: 5, tools_size: 0, missing: [{ label: "clip-b16-vision", plain: "Picture matcher" }] };
    expect(missingLists(models)).toEqual({ plain: "Picture matcher", tech: "clip-b16-vision" });
  });
  it("puts the video tools first and drops repeated plain names", () => {
    const models = {
      ok: false,
      size: 9,
      tools_size: 4,
      missing: [
        { label: "clip-b16-vision", plain: "Picture matcher" },
        { label: "clip-b16-text", plain: "Picture matcher" },
      ],
    };
    expect(missingLists(models)).toEqual({
      plain: "Video tools, Picture matcher",
      tech: "FFmpeg and whisper.cpp, clip-b16-vision, clip-b16-text",
    });
  });
  it("keeps the tested services when the poll brings the tools", () => {
    const item = (ok: boolean) => ({ ok, message: "" });
    const first = {
      ffmpeg: item(false),
      whisper: item(true),
      models: { ok: true, size: 0, tools_size: 0, missing: [] },
      llm: item(false),
      ready: false,
      done: true,
    } as SetupCheck;
    const polled = recomputeReady(first, { ffmpeg: item(true), whisper: item(true), models: first.models });
    expect(polled.ready).toBe(false);
    expect(recomputeReady({ ...first, llm: item(true) }, polled).ready).toBe(true);
  });
});
