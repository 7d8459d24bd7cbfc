// The web UI in Debian's headless Chromium against a real engine on a fresh data folder. The page
// is served from the built files and given the desktop program's page bridge, which answers
// engine_info with the engine's port and token.
//
// Environment: KESTRIO_ENGINE (the engine program), KESTRIO_UI_DIST (the built page).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, existsSync, rmSync, statSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { chromium } from "playwright-core";

const ENGINE = process.env.KESTRIO_ENGINE;
const DIST = process.env.KESTRIO_UI_DIST;
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png" };

let data, engine, info, server, origin, browser;

function serveDist() {
  return new Promise((resolve) => {
    const s = createServer((req, res) => {
      let path = new URL(req.url, "http://x").pathname;
      if (path === "/") path = "/index.html";
      const file = normalize(join(DIST, path));
      if (!file.startsWith(DIST) || !existsSync(file) || !statSync(file).isFile()) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { "Content-Type": TYPES[extname(file)] || "application/octet-stream" });
      res.end(readFileSync(file));
    });
    s.listen(0, "127.0.0.1", () => resolve(s));
  });
}

function startEngine() {
  const token = randomBytes(12).toString("hex");
  const child = spawn(ENGINE, [], {
    env: {
      ...process.env,
      HOME: data,
      PRAMBLE_DATA: join(data, "kestrio"),
      PRAMBLE_PORT: "0",
      PRAMBLE_TOKEN: token,
      PRAMBLE_DEV_ORIGINS: origin,
      PRAMBLE_TOOLS_LIST: "off",
    },
    stdio: ["ignore", "pipe", "inherit"],
  });
  return new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const end = text.indexOf("\n");
      if (end >= 0) resolve({ child, info: JSON.parse(text.slice(0, end)) });
    });
    child.on("exit", (code) => reject(new Error(`engine ended (${code}) before its handshake`)));
  });
}

// A page with the desktop program's bridge, answering engine_info with `connection`.
async function openApp(connection = info) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
  await page.addInitScript((conn) => {
    window.__KESTRIO__ = {
      invoke: async (cmd) => {
        if (cmd === "engine_info") return conn;
        if (cmd === "update_check") return null;
        throw new Error(`Command ${cmd} not allowed.`);
      },
      listen: (event, handler) => {
        const wrapped = (e) => handler({ event, payload: e.detail });
        window.addEventListener("kestrio:" + event, wrapped);
        return () => window.removeEventListener("kestrio:" + event, wrapped);
      },
    };
  }, connection);
  await page.goto(`${origin}/index.html`);
  return page;
}

before(async () => {
  assert.ok(ENGINE && DIST, "KESTRIO_ENGINE and KESTRIO_UI_DIST must be set");
  data = mkdtempSync(join(tmpdir(), "kestrio-ui-"));
  server = await serveDist();
  origin = `http://127.0.0.1:${server.address().port}`;
  ({ child: engine, info } = await startEngine());
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    // Playwright starts the browser with a fresh, empty profile folder of its own.
  });
});

after(async () => {
  await browser?.close();
  engine?.kill("SIGKILL");
  server?.close();
  if (data) rmSync(data, { recursive: true, force: true });
});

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
  await page.getByRole("button", { name: "Get help" }).click();
  await page.getByRole("heading", { name: "Need a hand?" }).waitFor();
  await page.getByText("Read the how-to guide").waitFor();
  await page.getByRole("button", { name: /Send my setup to support/ }).click();
  await page.getByRole("heading", { name: "Send to support" }).waitFor();
  await page.getByRole("button", { name: "Cancel" }).click();
  assert.equal(await page.getByRole("dialog").count(), 0);
  await page.close();
});
