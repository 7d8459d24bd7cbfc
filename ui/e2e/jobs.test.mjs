// Following a job on the project page against a real engine: a writing job that waits for a place
// (every place is taken by jobs whose script writer, a fake OpenAI over HTTPS with the test CA,
// never answers) is cancelled from the job bar, and the page says it ended that way.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:https";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { callEngine, localCatalog, makeTestCa, openApp, startApp, stopApp, until } from "./harness.mjs";

const SHOTS = process.env.KESTRIO_UI_SHOTS;
let fake;
const held = new Set();

// OpenAI's Responses API that takes every request and never answers it.
function silentOpenAi(tls) {
  return new Promise((resolve) => {
    const s = createServer({ cert: tls.cert, key: tls.key }, (req, res) => {
      req.resume();
      held.add(res);
      res.on("close", () => held.delete(res));
    });
    s.listen(0, "127.0.0.1", () => resolve(s));
  });
}

before(async () => {
  await startApp(async (dir) => {
    const tls = makeTestCa(dir);
    fake = await silentOpenAi(tls);
    return { PRAMBLE_CATALOG_FILE: localCatalog(dir, `https://127.0.0.1:${fake.address().port}`), SSL_CERT_FILE: tls.ca };
  });
  await callEngine("POST", "/setup/done", { done: true });
  await callEngine("PUT", "/stack/slot", { slot: "llm", value: { id: "openai" } });
  await callEngine("PUT", "/keys", { provider: "openai", field: "api_key", value: "sk-proj-HeldE2eKeyAbCdEf0123456789XyZ" });
});

after(async () => {
  await stopApp();
  fake?.closeAllConnections();
  fake?.close();
});

test("cancelling a waiting job ends it and the job bar says it was cancelled, with no error", async () => {
  // The three places for quick jobs, each held by a writing job whose writer never answers.
  for (const name of ["Busy 1", "Busy 2", "Busy 3"]) {
    const { dir } = await callEngine("POST", "/projects", { name, mode: "durvex", channel: "" });
    await callEngine("POST", "/project/jobs/generate", { dir, topic: "The Johnstown flood" });
  }
  await until(() => held.size >= 3, "three writing jobs asking the script writer", 30);

  await callEngine("POST", "/projects", { name: "Held up", mode: "durvex", channel: "" });
  const page = await openApp();
  await page.locator(".project-tile", { hasText: "Held up" }).locator(".project-card").click();
  await page.getByPlaceholder("How the Apollo 13 crew survived").fill("The Galveston flood");
  await page.getByRole("button", { name: "Skip angles, just write" }).click();
  const bar = page.locator(".jobbar");
  await bar.getByText("waiting", { exact: true }).waitFor();
  await bar.getByRole("button", { name: "Cancel" }).click();

  await bar.getByRole("button", { name: "Dismiss" }).waitFor();
  assert.ok((await bar.innerText()).includes("cancelled"));
  const jobs = await callEngine("GET", "/jobs");
  assert.deepEqual(jobs.map((j) => j.status), ["cancelled", "running", "running", "running"]);
  assert.equal(await page.locator(".durvex > .card.error").count(), 0, "a cancelled job is no failure");
  if (SHOTS) {
    mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: join(SHOTS, "8-cancelled-job.png"), fullPage: true });
  }
  await bar.getByRole("button", { name: "Dismiss" }).click();
  await bar.waitFor({ state: "detached" });
  await page.close();
});
