// The web UI's browser tests share this: the built page served over HTTP, a real engine on a fresh
// data folder with a private keyring of its own, and Debian's headless Chromium. Pages get the
// desktop program's page bridge, which answers engine_info with the engine's port and token. The
// engine's provider catalog points every outside service at a local address, so no test of a
// screen that tests services reaches one; a test CA lets a test serve a fake service over HTTPS.
//
// Environment: KESTRIO_ENGINE (the engine program), KESTRIO_UI_DIST (the built page).
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const ENGINE = process.env.KESTRIO_ENGINE;
const DIST = process.env.KESTRIO_UI_DIST;
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png" };

// Set by startApp, for the test file that called it.
export let data, keyring, engine, info, server, origin, browser;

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

// Waits until `check()` is true, asking again every 20 ms, for at most `seconds`.
export async function until(check, what, seconds = 20) {
  const deadline = Date.now() + seconds * 1000;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`${what} did not happen within ${seconds} s`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A D-Bus session bus of its own (no service activation) with an unlocked gnome-keyring-daemon,
// so the engine never reaches the developer's own keychain and CI has one at all. Both daemons
// run in process groups of their own and end with stop().
export async function startKeyring() {
  const root = mkdtempSync(join(tmpdir(), "kestrio-keyring-"));
  for (const d of ["run", "data", "config"]) mkdirSync(join(root, d), { mode: 0o700 });
  const address = `unix:path=${join(root, "bus")}`;
  const config = join(root, "bus.conf");
  writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>${address}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
  );
  const env = { ...process.env, HOME: root, XDG_RUNTIME_DIR: join(root, "run"), XDG_DATA_HOME: join(root, "data"),
    XDG_CONFIG_HOME: join(root, "config"), DBUS_SESSION_BUS_ADDRESS: address };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const log = openSync(join(root, "daemons.log"), "a");
  const daemons = [];
  const start = (argv, input) => {
    const child = spawn(argv[0], argv.slice(1), { env, detached: true, stdio: [input ? "pipe" : "ignore", log, log] });
    if (input) child.stdin.end(input);
    daemons.push(child);
    return child;
  };
  const owned = (name) =>
    spawnSync("dbus-send", [`--bus=${address}`, "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus.NameHasOwner", `string:${name}`], { encoding: "utf8", timeout: 5000 }).stdout?.includes("boolean true");
  const stop = () => {
    for (const child of daemons.reverse()) {
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
    closeSync(log);
    rmSync(root, { recursive: true, force: true });
  };
  try {
    start(["dbus-daemon", "--nofork", "--nopidfile", `--config-file=${config}`]);
    await until(() => owned("org.freedesktop.DBus"), "the test bus");
    // The unlock password only guards this throw-away keyring.
    start(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"], randomBytes(16).toString("hex"));
    await until(() => owned("org.freedesktop.secrets"), "the test keyring");
  } catch (e) {
    const said = readFileSync(join(root, "daemons.log"), "utf8");
    stop();
    throw new Error(`${e.message}: ${said}`);
  }
  return {
    env: { DBUS_SESSION_BUS_ADDRESS: address },
    // Locks the keyring as the desktop's "Lock" does; with no prompter on this bus it stays locked.
    lock() {
      const r = spawnSync("gdbus", ["call", "--address", address, "--dest", "org.freedesktop.secrets", "--object-path",
        "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
        "['/org/freedesktop/secrets/collection/login']"], { encoding: "utf8", timeout: 10000 });
      if (r.status !== 0) throw new Error(`locking the keyring failed: ${r.stderr}`);
    },
    stop,
  };
}

function startEngine(env) {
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
      ...env,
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

// A page with the desktop program's bridge, answering engine_info with `connection`; every other
// command it is given is recorded in window.__commands, and all but "exit" are refused.
export async function openApp(connection = info) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
  await page.addInitScript((conn) => {
    window.__commands = [];
    window.__KESTRIO__ = {
      invoke: async (cmd, args) => {
        if (cmd === "engine_info") return conn;
        if (cmd === "update_check") return null;
        window.__commands.push({ cmd, args });
        if (cmd === "exit") return null;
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

// Starts everything for one test file. `setup(data)`, when given, may prepare the data folder and
// answers the engine's extra environment (by default the catalog's services all point at a closed
// local port). As a hook of its own, startApp is handed the test context, which is no setup.
export async function startApp(setup) {
  assert.ok(ENGINE && DIST, "KESTRIO_ENGINE and KESTRIO_UI_DIST must be set");
  data = mkdtempSync(join(tmpdir(), "kestrio-ui-"));
  server = await serveDist();
  origin = `http://127.0.0.1:${server.address().port}`;
  keyring = await startKeyring();
  const env = { ...keyring.env, PRAMBLE_CATALOG_FILE: localCatalog(data), ...(typeof setup === "function" ? await setup(data) : {}) };
  ({ child: engine, info } = await startEngine(env));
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
  keyring?.stop();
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

// A certificate authority and a server certificate for 127.0.0.1, made with openssl in `dir`; the
// engine trusts the CA through SSL_CERT_FILE.
export function makeTestCa(dir) {
  const at = (name) => join(dir, name);
  const run = (args) => {
    const r = spawnSync("openssl", args, { encoding: "utf8" });
    if (r.status !== 0) throw new Error(`openssl ${args[0]} failed: ${r.stderr}`);
  };
  writeFileSync(at("server.ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
  run(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Kestrio test CA", "-keyout", at("ca.key"),
    "-out", at("ca.pem"), "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"]);
  run(["req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", at("server.key"), "-out", at("server.csr")]);
  run(["x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"), "-CAcreateserial", "-days", "2",
    "-extfile", at("server.ext"), "-out", at("server.pem")]);
  return { ca: at("ca.pem"), cert: readFileSync(at("server.pem")), key: readFileSync(at("server.key")) };
}

// The shipped provider catalog with every service's address moved to `serviceOrigin` (by default a local
// port where nothing listens), written into `dir`; the engine reads it through PRAMBLE_CATALOG_FILE,
// so no test of a screen that tests services can reach an outside service.
export function localCatalog(dir, serviceOrigin = "https://127.0.0.1:9") {
  const shipped = JSON.parse(readFileSync(fileURLToPath(new URL("../../data/catalog.json", import.meta.url)), "utf8"));
  const host = new URL(serviceOrigin).hostname;
  for (const entry of Object.values(shipped.providers || {})) {
    if (entry.endpoints) {
      for (const [name, url] of Object.entries(entry.endpoints)) {
        if (typeof url === "string" && /^https?:\/\//.test(url)) {
          const u = new URL(url);
          entry.endpoints[name] = serviceOrigin + u.pathname + u.search;
        }
      }
    }
    entry.hosts = [...(entry.hosts || []), host];
  }
  const file = join(dir, "catalog.json");
  writeFileSync(file, JSON.stringify(shipped));
  return file;
}
