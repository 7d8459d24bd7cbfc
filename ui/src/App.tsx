// The app shell: side bar with the brand, navigation and engine light; the main area with one
// screen at a time, the update bar, the crash prompt and the setup banner or first-run setup.
import { Component, useCallback, useEffect, useState, type ErrorInfo, type ReactNode } from "react";
import { CrashPrompt, CrashSettingsCard, HelpDialog, installErrorCapture, reportUiError } from "./crash";
import { DialogHost, askConfirm } from "./lib/dialogs";
import { inDesktop, invoke, listen, openExternal } from "./lib/desktop";
import { engineCall } from "./lib/engine";
import { jobRunning, type JobView } from "./lib/helpers";
import { ProjectPage } from "./durvex/ProjectPage";
import { ProjectsList } from "./projects/ProjectsList";
import { ServicesSettings } from "./settings/ServicesSettings";
import { SpendingCard } from "./settings/SpendingCard";
import { StorageTab } from "./settings/StorageTab";
import { SetupBanner } from "./setup/SetupBanner";
import { SetupWizard } from "./setup/SetupWizard";

export type Screen = "home" | "shop" | "channels" | "snarble" | "settings";
export type SettingsTab = "services" | "spending" | "storage" | "crash";
type Health = "starting" | "ok" | "down";

const NAV: [Screen, string][] = [
  ["home", "Projects"],
  ["shop", "KestrioShop"],
  ["channels", "Channels"],
  ["snarble", "KestrioTrell"],
];
const TABS: [SettingsTab, string][] = [
  ["services", "AI and services"],
  ["spending", "Spending"],
  ["storage", "Storage"],
  ["crash", "Crash reports"],
];
const HEALTH_TEXT: Record<Health, [string, string]> = {
  starting: ["yellow", "engine starting"],
  ok: ["green", "engine ok"],
  down: ["red", "engine down"],
};

class ErrorBoundary extends Component<{ children: ReactNode }, { error: Error | null }> {
  state = { error: null as Error | null };
  static getDerivedStateFromError(error: Error) {
    return { error };
  }
  componentDidCatch(error: Error, info: ErrorInfo) {
    reportUiError(error, info.componentStack || "", "render");
  }
  render() {
    if (!this.state.error) return this.props.children;
    return (
      <div className="card">
        <h2>Something went wrong on this screen</h2>
        <p className="muted small">{this.state.error.message}</p>
        <div className="row">
          <button onClick={() => this.setState({ error: null })}>Try again</button>
          <button className="ghost" onClick={() => window.location.reload()}>
            Reload Kestrio
          </button>
        </div>
      </div>
    );
  }
}

interface Update {
  version: string;
  body?: string;
}

// "Kestrio <version> is ready." and the install, when the desktop program finds a newer version.
function UpdateBar() {
  const [update, setUpdate] = useState<Update | null>(null);
  const [hidden, setHidden] = useState(false);
  const [state, setState] = useState<"idle" | "busy" | "error">("idle");
  const [percent, setPercent] = useState<number | null>(null);

  useEffect(() => {
    if (!inDesktop()) return;
    const check = () =>
      invoke<Update | null>("update_check")
        .then((found) => {
          if (found) {
            setUpdate(found);
            setHidden(false);
          }
        })
        .catch(() => {});
    const first = setTimeout(check, 5000);
    const every = setInterval(check, 21600000);
    return () => {
      clearTimeout(first);
      clearInterval(every);
    };
  }, []);

  if (!update || hidden) return null;

  async function install() {
    let jobs: JobView[] = [];
    try {
      jobs = await engineCall<JobView[]>("GET", "/jobs");
    } catch {
      jobs = [];
    }
    const n = jobs.filter(jobRunning).length;
    if (n > 0) {
      const text =
        n === 1
          ? "1 job is still running. Restarting stops it; you can start again after. Update now?"
          : `${n} jobs are still running. Restarting stops them; you can start again after. Update now?`;
      if (!(await askConfirm(text, "Update now"))) return;
    }
    setState("busy");
    setPercent(null);
    try {
      await invoke("update_install");
      await invoke("restart");
    } catch {
      setState("error");
    }
  }

  return (
    <div className="update-bar">
      <div>
        <b>Kestrio {update.version} is ready.</b>
        {update.body && <p className="muted small">{update.body.split("\n")[0]}</p>}
      </div>
      {state === "busy" ? (
        <span>Updating… {percent ?? 0}%</span>
      ) : (
        <>
          <button onClick={install}>{state === "error" ? "Try again" : "Install & restart"}</button>
          <button className="ghost" onClick={() => setHidden(true)}>
            Later
          </button>
        </>
      )}
      {state === "error" && <p className="bad small">The update didn't finish. Check your connection and try again.</p>}
    </div>
  );
}

function SettingsFrame({ tab, onTab, onRunSetup }: { tab: SettingsTab; onTab: (t: SettingsTab) => void; onRunSetup: () => void }) {
  return (
    <div>
      <div className="page-head">
        <h1>Settings</h1>
      </div>
      <div className="tabs" role="tablist">
        {TABS.map(([id, label]) => (
          <button key={id} role="tab" aria-selected={tab === id} className={tab === id ? "on" : undefined} onClick={() => onTab(id)}>
            {label}
          </button>
        ))}
      </div>
      {tab === "services" && <ServicesSettings onRerunSetup={onRunSetup} />}
      {tab === "spending" && <SpendingCard />}
      {tab === "storage" && <StorageTab />}
      {tab === "crash" && <CrashSettingsCard />}
    </div>
  );
}

// The heading of a screen whose content comes from its own screen module.
function ScreenHead({ title }: { title: string }) {
  return (
    <div className="page-head">
      <h1>{title}</h1>
    </div>
  );
}

// Outside web, mail and phone links go to the system's programs inside the desktop program.
function useExternalLinks() {
  useEffect(() => {
    if (!inDesktop()) return;
    const onClick = (e: MouseEvent) => {
      if (e.defaultPrevented) return;
      const link = (e.target as Element | null)?.closest?.("a[href]") as HTMLAnchorElement | null;
      if (!link) return;
      const href = link.href;
      if (!/^(https?:|mailto:|tel:)/i.test(href) || href.startsWith(window.location.origin + "/")) return;
      e.preventDefault();
      openExternal(href).catch((error) => console.error("could not open link", href, error));
    };
    document.addEventListener("click", onClick);
    return () => document.removeEventListener("click", onClick);
  }, []);
}

export function App() {
  const [screen, setScreen] = useState<Screen>("home");
  const [health, setHealth] = useState<Health>("starting");
  const [setupDone, setSetupDone] = useState<boolean | null>(null);
  const [help, setHelp] = useState(false);
  const [tab, setTab] = useState<SettingsTab>("services");
  const [channel, setChannel] = useState<string | null>(null);
  const [open, setOpen] = useState<{ dir: string; mode: string } | null>(null);

  useExternalLinks();

  useEffect(() => {
    engineCall("GET", "/health")
      .then(() => setHealth("ok"))
      .catch(() => setHealth("down"));
    installErrorCapture();
    engineCall<{ done: boolean }>("GET", "/setup?test=0")
      .then((c) => setSetupDone(!!c.done))
      .catch(() => setSetupDone(true));
    const onChannel = (e: Event) => {
      const detail = (e as CustomEvent<string | undefined>).detail;
      setChannel(detail || null);
      setScreen("channels");
    };
    window.addEventListener("ks-open-channel", onChannel);
    const stop = listen<string>("engine-exited", () => setHealth("down"));
    return () => {
      window.removeEventListener("ks-open-channel", onChannel);
      stop();
    };
  }, []);

  const go = useCallback((target: Screen) => {
    setScreen(target);
    setOpen(null);
    if (target === "channels") setChannel(null);
  }, []);
  const openSettings = (t: SettingsTab = "services") => {
    setTab(t);
    go("settings");
  };

  const [lightColour, lightText] = HEALTH_TEXT[health];
  return (
    <div className="shell">
      <DialogHost />
      <aside className="side">
        <div className="brand">
          <img src="/emblem.png" alt="" />
          <span>
            Kest<span>rio</span>
          </span>
        </div>
        {NAV.map(([id, label]) => (
          <button key={id} className={`nav${screen === id ? " active" : ""}`} onClick={() => go(id)}>
            {label}
          </button>
        ))}
        <button className={`nav settings${screen === "settings" ? " active" : ""}`} onClick={() => go("settings")}>
          ⚙ Settings
        </button>
        <button className="nav help" onClick={() => setHelp(true)}>
          Get help
        </button>
        <div className="engine-status">
          <span className={`light ${lightColour}`} />
          <span>{lightText}</span>
        </div>
      </aside>
      <main className="main">
        <UpdateBar />
        <CrashPrompt />
        <ErrorBoundary>
          {setupDone === false ? (
            <SetupWizard onDone={() => setSetupDone(true)} onHelp={() => setHelp(true)} />
          ) : (
            <>
              {setupDone === true && screen !== "settings" && (
                <SetupBanner onFix={() => openSettings("services")} onHelp={() => setHelp(true)} />
              )}
              {screen === "home" &&
                (open && open.mode !== "shop" ? (
                  <ProjectPage key={open.dir} dir={open.dir} onBack={() => setOpen(null)} onOpen={(dir) => setOpen({ dir, mode: "durvex" })} />
                ) : (
                  <ProjectsList onOpen={(dir, mode) => setOpen({ dir, mode })} />
                ))}
              {screen === "shop" && <ProjectsList only="shop" onOpen={(dir, mode) => setOpen({ dir, mode })} />}
              {screen === "channels" && <ScreenHead title={channel ? `Channels · ${channel}` : "Channels"} />}
              {screen === "snarble" && <ScreenHead title="KestrioTrell" />}
              {screen === "settings" && <SettingsFrame tab={tab} onTab={setTab} onRunSetup={() => setSetupDone(false)} />}
            </>
          )}
        </ErrorBoundary>
      </main>
      {help && <HelpDialog onClose={() => setHelp(false)} />}
    </div>
  );
}
