// The web UI's browser tests share this: the built page served over HTTP, a real engine on a fresh
// data folder, and Debian's headless Chromium. Pages get the desktop program's page bridge, which
// answers engine_info with the engine's port and token.
//
// Environment: KESTRIO_ENGINE (the engine program), KESTRIO_UI_DIST (the built page).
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

// Set by startApp, for the test file that called it.
export let data, engine, info, server, origin, browser;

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
export async function openApp(connection = info) {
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

export async function startApp() {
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
}

export async function stopApp() {
  await browser?.close();
  engine?.kill("SIGKILL");
  server?.close();
  if (data) rmSync(data, { recursive: true, force: true });
}

// A route of the engine called straight, as the page would, for a test's set-up.
export async function callEngine(method, path, body) {
  const response = await fetch(`http://127.0.0.1:${info.port}${path}`, {
    method,
    headers: { Authorization: `Bearer ${info.token}`, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await response.json();
  assert.ok(response.ok, `${method} ${path}: ${answer.error}`);
  return answer;
}
