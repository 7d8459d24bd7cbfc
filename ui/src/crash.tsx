// Page errors sent to the engine as crash reports, the one-time crash question, the "Crash reports"
// settings card and the help dialog.
import { useEffect, useRef, useState } from "react";
import { CRASH_SERVICE, GUIDE_URL, SUPPORT_EMAIL, VIDEOS_URL } from "./config";
import { engineCall, isEngineError } from "./lib/engine";
import { SupportDialog } from "./lib/ErrorNote";
import { errorText } from "./lib/helpers";

const sentKeys = new Set<string>();
let sentCount = 0;
const MAX_REPORTS = 10;

export function reportUiError(error: unknown, componentStack = "", where = "window"): void {
  try {
    const e = error instanceof Error ? error : new Error(String(error));
    const key = `${e.name}:${e.message}`.slice(0, 200);
    if (sentKeys.has(key) || sentCount >= MAX_REPORTS) return;
    sentKeys.add(key);
    sentCount += 1;
    engineCall("POST", "/diagnostics/crash/ui", {
      type: e.name,
      message: e.message,
      stack: e.stack || "",
      component_stack: componentStack,
      where,
    })
      .then(() => window.dispatchEvent(new CustomEvent("ks-crash")))
      .catch(() => {});
  } catch {
    // The capture runs inside whatever failed and must never fail itself.
  }
}

const LOST_CONNECTION = ["Failed to fetch", "Load failed", "NetworkError"];
let installed = false;

export function installErrorCapture(): void {
  if (installed) return;
  installed = true;
  window.addEventListener("error", (event) => {
    if (event.error) reportUiError(event.error, "", "window.onerror");
  });
  window.addEventListener("unhandledrejection", (event) => {
    const reason = event.reason;
    if (!(reason instanceof Error) || !reason.stack || isEngineError(reason)) return;
    if (LOST_CONNECTION.some((words) => reason.message.includes(words))) return;
    reportUiError(reason, "", "unhandledrejection");
  });
}

export const REPORT_HOLDS =
  "A report holds the app and engine version, the system (macOS or Windows version, chip, memory), which step failed, the error and its technical trace, the last lines of that job's log and which services are switched on (names only). It never holds your API keys, scripts, videos, email address or file and project names.";

interface CrashView {
  mode: "unset" | "on" | "off";
  ask?: { id: string; summary: string; count: number; preview: unknown } | null;
  waiting?: number;
  sample?: unknown;
}

export function CrashPrompt() {
  const [view, setView] = useState<CrashView | null>(null);
  const [busy, setBusy] = useState(false);
  const givenUp = useRef(new Set<string>());
  const [, redraw] = useState(0);

  useEffect(() => {
    const ask = () =>
      engineCall<CrashView>("GET", "/diagnostics/crash")
        .then(setView)
        .catch(() => {});
    ask();
    const timer = setInterval(ask, 30000);
    window.addEventListener("ks-crash", ask);
    return () => {
      clearInterval(timer);
      window.removeEventListener("ks-crash", ask);
    };
  }, []);

  const ask = view?.ask;
  if (!view || !ask || view.mode !== "unset" || givenUp.current.has(ask.id)) return null;

  async function answer(choice: "always" | "once" | "never") {
    setBusy(true);
    try {
      setView(await engineCall<CrashView>("POST", "/diagnostics/crash/answer", { id: ask!.id, choice }));
    } catch {
      givenUp.current.add(ask!.id);
      redraw((n) => n + 1);
    } finally {
      setBusy(false);
    }
  }

  return (
    <div className="modal-back">
      <div className="modal card wide" role="dialog" aria-label="Send a crash report?">
        <h2>Kestrio hit a problem. Send a report?</h2>
        <p className="small">
          {ask.summary}
          {ask.count > 1 ? ` (${ask.count} times today)` : ""}. A crash report helps us find and fix it. Nothing has been
          sent yet.
        </p>
        <p className="muted small">{REPORT_HOLDS}</p>
        <details>
          <summary>See exactly what's sent</summary>
          <pre className="desc">{JSON.stringify(ask.preview, null, 2)}</pre>
        </details>
        <p className="muted small">You can change this any time in Settings › Crash reports.</p>
        <div className="row">
          <button disabled={busy} onClick={() => answer("always")}>
            Always send
          </button>
          <button className="ghost" disabled={busy} onClick={() => answer("once")}>
            Just this once
          </button>
          <button className="ghost" disabled={busy} onClick={() => answer("never")}>
            Never
          </button>
        </div>
      </div>
    </div>
  );
}

export function CrashSettingsCard() {
  const [view, setView] = useState<CrashView | null>(null);
  const [loadError, setLoadError] = useState("");
  const [saveError, setSaveError] = useState("");

  useEffect(() => {
    engineCall<CrashView>("GET", "/diagnostics/crash?sample=1")
      .then(setView)
      .catch((e) => setLoadError(e.message));
  }, []);

  if (loadError) return <p className="bad small">{loadError}</p>;
  if (!view) return null;

  async function change(on: boolean) {
    setSaveError("");
    try {
      const next = await engineCall<CrashView>("PUT", "/diagnostics/crash/settings", { mode: on ? "on" : "off" });
      setView({ ...next, sample: view!.sample });
    } catch (e) {
      setSaveError(errorText(e));
    }
  }

  return (
    <>
      <div className="card">
        <div className="card-head">
          <b>Crash reports</b>
          <span className="muted">{view.mode === "on" ? "sent automatically" : "off"}</span>
        </div>
        <label className="toggle">
          <input type="checkbox" checked={view.mode === "on"} onChange={(e) => change(e.target.checked)} />
          Send crash reports automatically
        </label>
        <p>
          When Kestrio crashes, a short report goes to {CRASH_SERVICE} so we can fix it. It's off unless you switch it on
          (the app asks once, after the first crash).
        </p>
        <p className="muted small">{REPORT_HOLDS}</p>
        {view.mode === "on" && !!view.waiting && (
          <p className="muted small">{view.waiting} waiting to send (offline, or today's limit of 10 reached).</p>
        )}
        {view.sample !== undefined && view.sample !== null && (
          <details>
            <summary>What a report looks like (an example)</summary>
            <pre className="desc">{JSON.stringify(view.sample, null, 2)}</pre>
          </details>
        )}
      </div>
      {saveError && <p className="bad small">{saveError}</p>}
    </>
  );
}

export function HelpDialog({ onClose, about = "" }: { onClose: () => void; about?: string }) {
  const [support, setSupport] = useState(false);
  if (support) return <SupportDialog message={about} onClose={onClose} />;
  return (
    <div className="modal-back" onClick={onClose}>
      <div className="modal card" role="dialog" aria-label="Need a hand?" onClick={(e) => e.stopPropagation()}>
        <h2>Need a hand?</h2>
        <p className="muted small">
          Setting up keys is the only fiddly part. Each key has a Show me how with the steps; if you're still stuck, send
          us your setup and we'll sort it out by email.
        </p>
        {GUIDE_URL && (
          <a className="choice" href={GUIDE_URL} target="_blank" rel="noreferrer">
            <b>📖 Read the how-to guide</b>
            <span className="muted">
              Every screen and feature, step by step with pictures: keys, channels, making a video, pictures, Canva, Shop
              and Trell. Opens on kestrio.app.
            </span>
          </a>
        )}
        {VIDEOS_URL && (
          <a className="choice" href={VIDEOS_URL} target="_blank" rel="noreferrer">
            <b>▶ Watch the getting-started videos</b>
            <span className="muted">
              Short videos, every click: install, your key, setup, channels, and making, editing and posting a video.
              Opens on kestrio.app; watch them in order or pick the part you need.
            </span>
          </a>
        )}
        <button className="choice" onClick={() => setSupport(true)}>
          <b>✉ Send my setup to support</b>
          <span className="muted">
            Sends the app's error log and setup checks (keys and your name are removed first). You get a support code to
            quote when you email us.
          </span>
        </button>
        <div className="row" style={{ justifyContent: "space-between" }}>
          {SUPPORT_EMAIL && (
            <span className="small">
              Or email <a href={`mailto:${SUPPORT_EMAIL}`}>{SUPPORT_EMAIL}</a>.
            </span>
          )}
          <button className="ghost" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
