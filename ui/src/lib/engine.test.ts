import { afterEach, describe, expect, it, vi } from "vitest";
import { engineCall, isEngineError, projectThumbUrlMaker, graphicsFrameUrlMaker } from "./engine";

function answer(status: number, body: unknown) {
  return vi.fn(async () => new Response(typeof body === "string" ? body : JSON.stringify(body), { status }));
}

afterEach(() => vi.unstubAllGlobals());

describe("engineCall", () => {
  it("sends the bearer token and JSON to the development engine", async () => {
    const fetch = answer(200, { ok: true });
    vi.stubGlobal("fetch", fetch);
    expect(await engineCall("POST", "/setup/done", { done: true })).toEqual({ ok: true });
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("http://127.0.0.1:57391/setup/done");
    expect(init.headers).toEqual({ Authorization: "Bearer qamplext", "Content-Type": "application/json" });
    expect(init.body).toBe('{"done":true}');
  });

  it("fails with the engine's own sentence", async () => {
    vi.stubGlobal("fetch", answer(400, { error: "Type a name for the project." }));
    const error = await engineCall("GET", "/x").catch((e) => e);
    expect(error.message).toBe("Type a name for the project.");
    expect(isEngineError(error)).toBe(true);
  });

  it("names the status when the engine gives no sentence", async () => {
    vi.stubGlobal("fetch", answer(500, {}));
    expect((await engineCall("GET", "/x").catch((e) => e)).message).toBe("Engine error 500");
  });

  it("passes an unreadable answer on as the parse error, not an engine error", async () => {
    vi.stubGlobal("fetch", answer(200, "<html>"));
    const error = await engineCall("GET", "/x").catch((e) => e);
    expect(error).toBeInstanceOf(SyntaxError);
    expect(isEngineError(error)).toBe(false);
  });
});

describe("picture addresses", () => {
  it("encode every value but the frame numbers", async () => {
    const thumb = await projectThumbUrlMaker("/v/my project");
    expect(thumb("pexels:12@3.5")).toBe(
      "http://127.0.0.1:57391/project/thumb?dir=%2Fv%2Fmy%20project&token=qamplext&key=pexels%3A12%403.5",
    );
    const frame = await graphicsFrameUrlMaker("/v/p");
    expect(frame(2, 7)).toBe("http://127.0.0.1:57391/project/graphics/frame?dir=%2Fv%2Fp&token=qamplext&index=2&k=7");
  });
});
