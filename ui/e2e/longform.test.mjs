// The long-form road in the window, against a real engine: a new video, a pasted script, its review
// and approval, rename and move to the Trash from the projects list.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { callEngine, data, openApp, startApp, stopApp, until } from "./harness.mjs";

const SHOTS = process.env.KESTRIO_UI_SHOTS;

async function shot(page, name) {
  if (!SHOTS) return;
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: true });
}

before(async () => {
  await startApp();
  await callEngine("POST", "/setup/done", { done: true });
});
after(stopApp);

const SCRIPT = "# The night\n\nThe river rose in the dark.\n\nBy morning the town was gone.\n\n# After\n\nThey built it again, higher.";

test("a new video takes a pasted script, shows its lines for review and approves it", async () => {
  const page = await openApp();
  await page.getByRole("heading", { name: "Projects" }).waitFor();
  await page.getByText("No projects yet.").waitFor();
  await shot(page, "1-projects");

  await page.getByPlaceholder("Working title").fill("River town");
  await page.getByRole("button", { name: "Create", exact: true }).click();
  await page.getByRole("heading", { name: /River town/ }).waitFor();
  assert.ok(await page.getByRole("button", { name: "2 Build" }).isDisabled(), "no script, no build step");
  await shot(page, "2-new-video");

  await page.getByRole("tab", { name: "Paste or import my script" }).click();
  await page.getByLabel("Script").fill(SCRIPT);
  await page.getByRole("button", { name: "Use this script" }).click();
  await page.getByRole("button", { name: "Approve script" }).waitFor();
  const lines = await page.getByLabel("Line", { exact: true }).evaluateAll((boxes) => boxes.map((b) => b.value));
  assert.deepEqual(lines, ["The river rose in the dark.", "By morning the town was gone.", "They built it again, higher."]);
  await page.getByRole("heading", { name: "After" }).waitFor();
  await shot(page, "3-script-review");

  // An edit saves itself; the engine's view comes back with the new words.
  await page.getByLabel("Line", { exact: true }).nth(1).fill("By morning the old town was gone.");
  await page.getByLabel("Visual").nth(0).click();
  await page.getByRole("button", { name: "Approve script" }).click();
  await page.getByText("✓ Approved").waitFor();
  assert.ok(!(await page.getByRole("button", { name: "2 Build" }).isDisabled()), "a script opens the build step");
  const view = await callEngine("GET", `/project?dir=${encodeURIComponent(await projectDir())}`);
  assert.equal(view.script.locked, true);
  assert.equal(view.script.beats[1].text, "By morning the old town was gone.");
  await shot(page, "4-approved");

  // The build step keeps its settings as the project's draft and asks for the estimate.
  await page.getByRole("button", { name: "Next: build →" }).click();
  await page.getByRole("heading", { name: "Step 2 · Video settings" }).waitFor();
  await page.getByLabel("Background music").check();
  const draft = join(await projectDir(), "build_draft.json");
  await waitFor(() => existsSync(draft) && JSON.parse(readFileSync(draft, "utf8")).music_auto === true);
  await page.getByText(/Estimated cost/).waitFor();
  await shot(page, "5-build-step");

  // Back on the list the project is a tile that can be renamed and moved to the Trash.
  await page.getByRole("button", { name: "← Projects" }).click();
  const tile = page.locator(".project-tile", { hasText: "River town" });
  await tile.getByRole("button", { name: "Rename" }).click();
  await page.getByRole("dialog").getByRole("textbox").fill("River city");
  await page.getByRole("dialog").getByRole("button", { name: "Rename" }).click();
  await page.locator(".project-tile", { hasText: "River city" }).waitFor();
  await page.close();
});

test("a writing job that fails shows the engine's sentence under the header and in the job bar", async () => {
  await callEngine("POST", "/projects", { name: "No writer", mode: "durvex", channel: "" });
  const page = await openApp();
  await page.locator(".project-tile", { hasText: "No writer" }).locator(".project-card").click();
  await page.getByPlaceholder("How the Apollo 13 crew survived").fill("The Galveston flood");
  await page.getByRole("button", { name: "Skip angles, just write" }).click();
  await page.locator(".jobbar.failed").waitFor({ timeout: 60000 });
  const failed = (await callEngine("GET", "/jobs")).find((j) => j.status === "failed");
  assert.ok(failed && failed.error, "the engine failed the job with a sentence");
  assert.ok((await page.locator(".durvex > .card.error").innerText()).includes(failed.error));
  assert.ok(await page.getByRole("button", { name: "Dismiss" }).isVisible());
  await shot(page, "6-failed-job");
  await page.close();
});

test("the new-video card offers the channels made so far and starts on the one used last", async () => {
  const channels = join(data, "kestrio", "channels");
  mkdirSync(channels, { recursive: true });
  writeFileSync(join(channels, "muscle-cars.json"), JSON.stringify({ name: "Muscle Cars", videos: [] }));
  writeFileSync(join(channels, "sunday-bakes.json"), JSON.stringify({ name: "Sunday Bakes", videos: [] }));
  writeFileSync(join(channels, "sunday-bakes.settings.json"), "{}");
  const page = await openApp();
  // A channel remembered from before that no longer exists is not offered as the choice.
  await page.evaluate(() => window.localStorage.setItem("ks.lastChannel", "Old Trucks"));
  await page.reload();
  const chooser = page.locator(".new-project .channel-in");
  await page.locator(".new-project .channel-in option", { hasText: "Sunday Bakes" }).waitFor({ state: "attached" });
  const offered = await chooser.locator("option").evaluateAll((options) => options.map((o) => o.textContent));
  assert.deepEqual(offered.filter((name) => /Muscle|Sunday|Trucks/.test(name)), ["Muscle Cars", "Sunday Bakes"]);
  assert.equal(await chooser.inputValue(), "");

  await chooser.selectOption("Sunday Bakes");
  await page.getByPlaceholder("Working title").fill("Sourdough");
  await page.getByRole("button", { name: "Create", exact: true }).click();
  await page.getByRole("heading", { name: /Sourdough/ }).waitFor();
  assert.equal(await page.getByLabel("Channel").inputValue(), "Sunday Bakes");
  const made = (await callEngine("GET", "/projects")).projects.find((p) => p.name === "Sourdough");
  assert.equal((await callEngine("GET", `/project?dir=${encodeURIComponent(made.dir)}`)).channel, "Sunday Bakes");
  await shot(page, "7-channel-chosen");

  // The list remembers the channel for the next video.
  await page.getByRole("button", { name: "← Projects" }).click();
  await page.locator(".project-tile", { hasText: "Sourdough" }).waitFor();
  await until(async () => (await chooser.inputValue()) === "Sunday Bakes", "the last channel filling the chooser", 5);
  await page.close();
});

// Polls `ready` until it holds (the page saves on its own timer).
async function waitFor(ready, ms = 10000) {
  const until = Date.now() + ms;
  while (!(await ready())) {
    assert.ok(Date.now() < until, "timed out waiting");
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function projectDir() {
  const list = await callEngine("GET", "/projects");
  return list.projects.find((p) => p.name === "River town" || p.name === "River city").dir;
}
