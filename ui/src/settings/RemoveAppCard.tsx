// The last card of the Storage tab: removes everything the app downloaded or saved here, after the
// engine has listed exactly what would go, then says how to remove the app itself.
import { useState } from "react";
import { invoke } from "../lib/desktop";
import { engineCall } from "../lib/engine";
import { ErrorNote } from "../lib/ErrorNote";
import { formatSize, errorText } from "../lib/helpers";

interface PlanItem {
  id: string;
  label: string;
  size: number;
  paths: string[];
}

interface RemovalPlan {
  items: PlanItem[];
  total: number;
  optional: PlanItem[];
  optional_total: number;
  untouched: string[];
  platform: "mac" | "windows" | "linux";
}

interface RemovalResult {
  freed: number;
  keys: number;
  failed: { path: string }[];
  removed?: unknown;
}

export const REMOVE_APP_STEPS: Record<string, string> = {
  mac: "Open Applications in Finder and drag Kestrio to the Trash.",
  windows: "Open Settings → Apps → Installed apps, find Kestrio, and choose Uninstall.",
  linux: "Remove the Kestrio package the way you installed it (or delete the AppImage).",
};

const KEY_STORE: Record<string, string> = { mac: "Keychain", windows: "Credential Manager" };

// The sentence about files that were in use and stay.
export function failedText(failed: { path: string }[], platform: string): string {
  const n = failed.length;
  const paths = failed.slice(0, 3).map((f) => f.path).join(", ");
  const after = platform === "windows" ? " Uninstalling the app clears what is left." : " You can delete it after quitting.";
  return `${n}${n === 1 ? " item" : " items"} couldn't be removed because ${n === 1 ? "it was" : "they were"} in use: ${paths}.${after}`;
}

// Ends the desktop program; a page that can't reach it closes its window instead.
export async function quitApp(): Promise<void> {
  try {
    await invoke("exit", { code: 0 });
  } catch {
    window.close();
  }
}


function PlanRow({ item, bad }: { item: PlanItem; bad?: boolean }) {
  return (
    <tr className={bad ? "bad" : undefined} title={item.paths.join("\n")}>
      <td>{item.label}</td>
      <td>{formatSize(item.size)}</td>
    </tr>
  );
}

export function RemoveAppCard() {
  const [plan, setPlan] = useState<RemovalPlan | null>(null);
  const [error, setError] = useState("");
  const [removeKeys, setRemoveKeys] = useState(false);
  const [removeProjects, setRemoveProjects] = useState(false);
  const [understood, setUnderstood] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [result, setResult] = useState<RemovalResult | null>(null);

  async function open() {
    setError("");
    setRemoveKeys(false);
    setRemoveProjects(false);
    setUnderstood(false);
    try {
      setPlan(await engineCall<RemovalPlan>("GET", "/uninstall"));
    } catch (e) {
      setError(errorText(e));
    }
  }

  async function remove() {
    setRemoving(true);
    setError("");
    try {
      setResult(await engineCall<RemovalResult>("POST", "/uninstall", { keys: removeKeys, projects: removeProjects }));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setRemoving(false);
    }
  }

  const close = () => {
    if (!removing && !result) setPlan(null);
  };

  const total = plan ? plan.total + (removeProjects ? plan.optional_total : 0) : 0;
  return (
    <div className="card">
      <b>Remove Kestrio from this computer</b>
      <p className="muted small">
        Deletes everything Kestrio downloaded or saved here (models, tools, caches and settings). Your projects and videos
        stay unless you choose otherwise.
      </p>
      <button className="ghost danger" onClick={open}>
        Remove Kestrio from this computer…
      </button>
      {!plan && error && <p className="bad">{error}</p>}
      {plan && (
        <div className="modal-back" onClick={close}>
          <div className="modal card wide uninstall" role="dialog" aria-label="Remove Kestrio" onClick={(e) => e.stopPropagation()}>
            {result ? (
              <>
                <h2>Kestrio's files are removed</h2>
                <p>
                  Freed {formatSize(result.freed)}.{result.keys > 0 ? " Saved API keys were removed." : ""}
                </p>
                {result.failed.length > 0 && <p className="warn small">{failedText(result.failed, plan.platform)}</p>}
                <h2>Last step: remove the app itself</h2>
                <p>{REMOVE_APP_STEPS[plan.platform] || REMOVE_APP_STEPS.linux}</p>
                <div className="row">
                  <button onClick={quitApp}>Quit Kestrio</button>
                </div>
              </>
            ) : (
              <>
                <h2>Remove Kestrio from this computer?</h2>
                <p className="small">This deletes:</p>
                <table className="table small">
                  <tbody>
                    {plan.items.map((item) => (
                      <PlanRow key={item.id} item={item} />
                    ))}
                    {removeProjects && plan.optional.map((item) => <PlanRow key={item.id} item={item} bad />)}
                    <tr>
                      <td>
                        <b>Total</b>
                      </td>
                      <td>
                        <b>{formatSize(total)}</b>
                      </td>
                    </tr>
                  </tbody>
                </table>
                <label className="check">
                  <input type="checkbox" checked={removeKeys} onChange={(e) => setRemoveKeys(e.target.checked)} />
                  {`Also delete my saved API keys (${KEY_STORE[plan.platform] || "keyring"} entries Kestrio made)`}
                </label>
                <label className="check danger-opt">
                  <input type="checkbox" checked={removeProjects} onChange={(e) => setRemoveProjects(e.target.checked)} />
                  {`Also delete my projects, exported videos and kept footage (${formatSize(plan.optional_total)}). This can't be undone.`}
                </label>
                {plan.untouched.length > 0 && (
                  <p className="muted small">Never touched: your own clip folders ({plan.untouched.join(", ")}).</p>
                )}
                <label className="check">
                  <input type="checkbox" checked={understood} onChange={(e) => setUnderstood(e.target.checked)} />I understand
                  these files are deleted for good
                </label>
                {error && <ErrorNote message={error} className="bad" />}
                <div className="row">
                  <button className="danger" disabled={!understood || removing} onClick={remove}>
                    {removing ? "Removing…" : `Delete ${formatSize(total)}`}
                  </button>
                  <button className="ghost" disabled={removing} onClick={() => setPlan(null)}>
                    Cancel
                  </button>
                </div>
              </>
            )}
          </div>
        </div>
      )}
    </div>
  );
}
