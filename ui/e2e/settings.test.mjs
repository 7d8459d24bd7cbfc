// The Settings screens in Debian's headless Chromium against a real engine with a private keyring,
// a fake OpenAI over HTTPS (test CA) and a stand-in for the desktop's folder chooser.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createServer } from "node:https";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { callEngine, data, info, keyring, localCatalog, makeTestCa, openApp, startApp, stopApp, until } from "./harness.mjs";

const GOOD_KEY = "sk-proj-GoodE2eKeyAbCdEf0123456789XyZ";
const BAD_KEY = "sk-proj-RevokedE2eKeyQwErTy9876543210";

let fake;
const chosenFolder = () => join(data, "external drive", "Kestrio projects");

// OpenAI's Responses API as far as a key test needs it: the good key gets an answer, any other a
// 401 in OpenAI's own error shape; every other address is unknown.
function fakeOpenAi(tls) {
  return new Promise((resolve) => {
    const s = createServer({ cert: tls.cert, key: tls.key }, (req, res) => {
      req.resume();
      req.on("end", () => {
        res.setHeader("Content-Type", "application/json");
        if (req.method !== "POST" || req.url !== "/v1/responses") {
          res.writeHead(404).end(JSON.stringify({ error: { message: "Not found" } }));
        } else if (req.headers.authorization === `Bearer ${GOOD_KEY}`) {
          res.end(JSON.stringify({ status: "completed", output: [{ type: "message", content: [{ type: "output_text", text: "OK" }] }] }));
        } else {
          res.writeHead(401).end(
            JSON.stringify({ error: { message: "Incorrect API key provided.", type: "invalid_request_error", code: "invalid_api_key" } }),
          );
        }
      });
    });
    s.listen(0, "127.0.0.1", () => resolve(s));
  });
}

function savedKey() {
  const r = spawnSync("secret-tool", ["lookup", "service", "com.kestrio.app", "username", "openai.api_key"], {
    env: { ...process.env, ...keyring.env },
    encoding: "utf8",
    timeout: 10000,
  });
  return r.stdout;
}

function dataFile(name) {
  const file = join(data, "kestrio", name);
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null;
}

async function settingsTab(page, tab) {
  await page.getByRole("button", { name: "⚙ Settings" }).click();
  await page.getByRole("tab", { name: tab }).click();
}

before(async () => {
  await startApp(async (dir) => {
    const tls = makeTestCa(dir);
    fake = await fakeOpenAi(tls);
    // The desktop's folder chooser: a zenity that answers one folder.
    const bin = join(dir, "bin");
    mkdirSync(bin);
    writeFileSync(join(bin, "zenity"), `#!/bin/sh\nprintf '%s' '${chosenFolder()}'\n`);
    chmodSync(join(bin, "zenity"), 0o700);
    mkdirSync(chosenFolder(), { recursive: true });
    return {
      PRAMBLE_CATALOG_FILE: localCatalog(dir, `https://127.0.0.1:${fake.address().port}`),
      SSL_CERT_FILE: tls.ca,
      PATH: `${bin}:${process.env.PATH}`,
      DISPLAY: ":99",
    };
  });
  await callEngine("POST", "/setup/done", { done: true });
});

after(async () => {
  await stopApp();
  fake?.close();
});

test("a key pasted for the script writer is kept in the keychain, shown masked, and tested against the service", async () => {
  const page = await openApp();
  await settingsTab(page, "AI and services");
  const row = page.locator("section.svc", { hasText: "Script writer" });
  await row.getByRole("button", { name: /Script writer/ }).click();
  await row.locator(".single-picker > select").selectOption({ label: "OpenAI (GPT)" });
  await until(async () => (await callEngine("GET", "/stack")).profiles.Default.llm?.id === "openai", "choosing OpenAI");

  // A revoked key is saved, and its failed test is explained.
  const card = row.locator(".fields");
  await card.getByPlaceholder("Paste key").fill(BAD_KEY);
  await card.getByRole("button", { name: "Save", exact: true }).click();
  await card.getByText("✓ Saved").waitFor();
  await card.locator(".key-fix", { hasText: "What to do:" }).waitFor();
  await row.locator(".svc-state", { hasText: "Needs attention" }).waitFor();
  assert.equal(savedKey(), BAD_KEY);

  // Replacing it with a good one pasted with its label, quotes and a line break.
  await card.getByRole("button", { name: "Replace" }).click();
  await card.getByPlaceholder("Paste key").fill(`Bearer "${GOOD_KEY.slice(0, 12)}\n${GOOD_KEY.slice(12)}"`);
  await card.getByRole("button", { name: "Save", exact: true }).click();
  await card.getByText("OpenAI answered.").waitFor();
  await row.locator(".svc-state", { hasText: "✓ Ready" }).waitFor();
  await card.locator("code", { hasText: `sk-…${GOOD_KEY.slice(-4)}` }).waitFor();
  assert.equal(savedKey(), GOOD_KEY);

  // The key is nowhere on the page, in its storage, or in the engine's files.
  const kept = await page.evaluate(() => document.documentElement.outerHTML + JSON.stringify(localStorage) + JSON.stringify(sessionStorage));
  assert.ok(!kept.includes(GOOD_KEY.slice(8)) && !kept.includes(BAD_KEY.slice(8)), "no key in the page or its storage");
  assert.ok(!readFileSync(join(data, "kestrio", "stacks.json"), "utf8").includes(GOOD_KEY.slice(8)));

  // "Test this key" asks the service again.
  await card.getByRole("button", { name: "Test this key" }).click();
  await card.getByText("OpenAI answered.").waitFor();
  await page.close();
});

test("spending limits typed on the Spending tab are saved by the engine", async () => {
  const page = await openApp();
  await settingsTab(page, "Spending");
  const perVideo = page.getByLabel("Limit per video $");
  await perVideo.fill("2.5");
  await page.getByLabel("Limit per month $").fill("40");
  await perVideo.focus();
  await until(() => dataFile("spend_settings.json")?.per_month_usd === 40, "the monthly limit saved");
  await page.getByLabel("Limit per month $").focus();
  await until(() => dataFile("spend_settings.json")?.per_video_usd === 2.5, "the per-video limit saved");

  // Emptied, the limit is none again.
  await perVideo.fill("");
  await page.getByLabel("Limit per month $").focus();
  await until(() => dataFile("spend_settings.json")?.per_video_usd === 0, "the per-video limit cleared");
  assert.equal(await perVideo.getAttribute("placeholder"), "none");
  await page.close();
});

test("a new projects folder chosen on the Storage tab is saved in storage.json", async () => {
  const page = await openApp();
  await settingsTab(page, "Storage");
  const card = page.locator(".card", { hasText: "New projects go in" });
  await card.getByRole("button", { name: "Change…" }).click();
  await card.locator("code", { hasText: chosenFolder() }).waitFor();
  assert.equal(dataFile("storage.json")?.projects_dir, chosenFolder());
  await page.close();
});

test("a locked keyring shows its sentence in place of the services", async () => {
  keyring.lock();
  const page = await openApp();
  await settingsTab(page, "AI and services");
  await page.getByText("The system keychain is locked. Unlock it and try again.").waitFor();
  assert.equal(await page.locator("section.svc").count(), 0, "no service is drawn, so no key reads as missing");
  assert.equal(await page.getByText("Engine not reachable").count(), 0, "the engine answered: it is not called unreachable");
  await page.close();
});

test("removing the app lists what goes, and once confirmed the engine answers 410", async () => {
  const page = await openApp();
  await settingsTab(page, "Storage");
  await page.getByRole("button", { name: "Remove Kestrio from this computer…" }).click();
  const dialog = page.getByRole("dialog", { name: "Remove Kestrio" });
  await dialog.getByText("Saved settings, spending log, channel memory and logs").waitFor();
  const remove = dialog.getByRole("button", { name: /^Delete / });
  assert.ok(await remove.isDisabled(), "nothing is deleted before it is understood");
  await dialog.getByLabel("I understand these files are deleted for good").check();
  await remove.click();
  await dialog.getByRole("heading", { name: "Kestrio's files are removed" }).waitFor();
  await dialog.getByText("Remove the Kestrio package the way you installed it (or delete the AppImage).").waitFor();
  const gone = await fetch(`http://127.0.0.1:${info.port}/stack`, { headers: { Authorization: `Bearer ${info.token}` } });
  assert.equal(gone.status, 410);
  assert.equal((await gone.json()).error, "Kestrio was removed from this computer. Quit the app.");
  assert.ok(!existsSync(join(data, "kestrio", "spend_settings.json")), "the saved settings went");

  await dialog.getByRole("button", { name: "Quit Kestrio" }).click();
  await until(async () => (await page.evaluate(() => window.__commands)).some((c) => c.cmd === "exit"), "asking the program to quit");
  await page.close();
});
