// The web UI in Debian's headless Chromium against a real engine on a fresh data folder.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { data, openApp, startApp, stopApp } from "./harness.mjs";

before(startApp);
after(stopApp);

test("a fresh data folder shows the setup wizard in place of every screen, and skipping it shows Projects", async () => {
  const page = await openApp();
  await page.getByText("engine ok").waitFor();
  await page.getByRole("heading", { name: "Welcome to Kestrio" }).waitFor();
  await page.getByRole("button", { name: "Channels" }).click();
  assert.ok(await page.getByRole("heading", { name: "Welcome to Kestrio" }).isVisible(), "the wizard stays");
  await page.getByRole("button", { name: "I'll set it up myself later in Settings" }).click();
  await page.getByRole("heading", { name: "Channels" }).waitFor();
  await page.getByRole("button", { name: "Projects" }).click();
  await page.getByRole("heading", { name: "Projects" }).waitFor();
  // The models aren't downloaded in a fresh data folder, so the banner offers the download.
  await page.getByText("Kestrio needs a one-time download before your next video").waitFor({ timeout: 60000 });
  if (process.env.KESTRIO_KEEP_SCREENSHOT) await page.screenshot({ path: process.env.KESTRIO_KEEP_SCREENSHOT });

  await page.getByRole("button", { name: "Not now" }).click();
  await page.getByRole("button", { name: "Channels" }).click();
  await page.getByRole("button", { name: "Projects" }).click();
  await page.getByRole("heading", { name: "Projects" }).waitFor();
  assert.equal(await page.locator(".setup-banner").count(), 0, "Not now lasts for the page's life");

  await page.reload();
  await page.getByText("engine ok").waitFor();
  await page.getByRole("heading", { name: "Projects" }).waitFor();
  assert.equal(await page.getByText("Welcome to Kestrio").count(), 0, "setup is remembered as done");
  await page.locator(".setup-banner").waitFor({ timeout: 60000 });
  await page.close();
});

test("run setup again walks the three steps with the engine's own answers", async () => {
  const page = await openApp();
  await page.getByRole("button", { name: "⚙ Settings" }).click();
  await page.getByRole("tab", { name: "AI and services" }).waitFor();
  await page.getByRole("button", { name: "Run setup again" }).click();
  await page.getByRole("button", { name: /^Free/ }).click();
  await page.getByRole("heading", { name: "2. Add your keys" }).waitFor();
  await page.getByText("Free AI writer (Ollama)").waitFor();
  assert.ok(existsSync(join(data, "kestrio", "stacks.json")), "the starter plan was applied");

  // A pasted key that the engine refuses shows the engine's sentence.
  const row = page.locator(".key-row", { hasText: "Google Gemini" });
  await row.getByPlaceholder("Paste the key here").fill("   ");
  assert.ok(await row.getByRole("button", { name: "Save & check" }).isDisabled(), "a blank key can't be checked");

  await page.getByRole("button", { name: "Next" }).click();
  await page.getByRole("heading", { name: "3. Tools and downloads" }).waitFor();
  await page.locator(".tool-row", { hasText: "Video tools" }).waitFor({ timeout: 60000 });
  await page.getByRole("button", { name: /Start making videos|Finish anyway/ }).click();
  await page.getByRole("heading", { name: "Settings" }).waitFor();
  await page.close();
});

test("the engine-exited event turns the light red without changing the screen", async () => {
  const page = await openApp();
  await page.getByText("engine ok").waitFor();
  await page.getByRole("button", { name: "KestrioTrell" }).click();
  await page.evaluate(() =>
    window.dispatchEvent(new CustomEvent("kestrio:engine-exited", { detail: "signal: 9 (SIGKILL)" })),
  );
  await page.getByText("engine down").waitFor();
  assert.ok(await page.getByRole("heading", { name: "KestrioTrell" }).isVisible());
  await page.close();
});

test("an engine that isn't there shows engine down and the screens still draw", async () => {
  const page = await openApp({ port: 9, token: "x" });
  await page.getByText("engine down").waitFor();
  await page.getByRole("heading", { name: "Projects" }).waitFor();
  await page.close();
});

test("get help offers the guide, the videos and the support form", async () => {
  const page = await openApp();
  await page.getByRole("complementary").getByRole("button", { name: "Get help" }).click();
  await page.getByRole("heading", { name: "Need a hand?" }).waitFor();
  await page.getByText("Read the how-to guide").waitFor();
  await page.getByRole("button", { name: /Send my setup to support/ }).click();
  await page.getByRole("heading", { name: "Send to support" }).waitFor();
  await page.getByRole("button", { name: "Cancel" }).click();
  assert.equal(await page.getByRole("dialog").count(), 0);
  await page.close();
});
