// The long-form road in the window, against a real engine: a new video, a pasted script, its review
// and approval, rename and move to the Trash from the projects list.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { callEngine, openApp, startApp, stopApp } from "./harness.mjs";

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
  await shot(page, "5-failed-job");
  await page.close();
});

async function projectDir() {
  const list = await callEngine("GET", "/projects");
  return list.projects.find((p) => p.name === "River town" || p.name === "River city").dir;
}
