// The "Storage" tab: free space, build speed, every project's size with its actions, kept footage,
// the customer's clip folders, the drives and, at the foot, the removal of the app. Every action
// answers the storage view or causes it to be loaded again.
import { useEffect, useState } from "react";
import { askConfirm } from "../lib/dialogs";
import { engineCall } from "../lib/engine";
import { ErrorNote } from "../lib/ErrorNote";
import { formatSize, jobRunning, pickFolder, type JobView, errorText } from "../lib/helpers";
import { followJob } from "../lib/jobs";
import { RemoveAppCard } from "./RemoveAppCard";

export const SPEED_PROFILES: ReadonlyArray<{ value: string; label: string; explanation: string }> = [
  { value: "gentle", label: "Gentle", explanation: "Slowest builds; the computer stays fully usable. Good for laptops." },
  { value: "balanced", label: "Balanced", explanation: "About half the computer goes to building. The default." },
  { value: "fast", label: "Fast", explanation: "All cores, normal priority. Quickest, but other apps slow down." },
];

const MIB = 1024 ** 2;
const LOW_SPACE = 10 * 1024 ** 3;

export interface ProjectRow {
  dir: string;
  name: string | null;
  archived: unknown;
  kept: unknown;
  building: boolean;
  finished: boolean;
  spare: number;
  usage: { total: number; footage: number; previews?: number; render_cache: number };
}

interface ClipFolder {
  id: string;
  path: string;
  connected: boolean;
  kept: boolean;
  counts: { ready?: number; pending?: number; missing?: number; error?: number };
}

interface StorageView {
  disk: { free: number; total: number };
  cache: number;
  projects_dir: string;
  settings: { speed?: string; keep_footage?: string; footage_cap_gb?: number };
  speed: { workers: number; threads: number };
  projects: ProjectRow[];
  kept: { path: string; connected: boolean; clips: number; size: number; cap: number };
  remembered: number;
  folders: ClipFolder[];
  drives: { path: string; name: string; free: number; total: number }[];
  indexing: JobView | null;
  freed?: number;
  videos?: number;
}


function nameOf(p: ProjectRow): string {
  return p.name || p.dir.split(/[\\/]/).filter(Boolean).pop() || p.dir;
}

// Which space action a project offers: "free" on a finished video with more than 50 MiB to spare,
// "tidy" on an unfinished one whose footage and render cache pass 200 MiB, else none.
export function spaceAction(p: ProjectRow): "free" | "tidy" | null {
  if (p.archived) return null;
  if (p.finished) return p.spare > 50 * MIB ? "free" : null;
  return p.usage.footage + p.usage.render_cache > 200 * MIB ? "tidy" : null;
}

export function freedText(freed: number, videos?: number): string {
  const count = videos && videos > 0 ? ` from ${videos} ${videos === 1 ? "video" : "videos"}` : "";
  return `Freed ${formatSize(freed)}${count}.`;
}

export function JobLine({ job, running }: { job: JobView; running: boolean }) {
  return (
    <div className={`jobline ${job.status}`}>
      <span>
        {job.title || job.kind}: {running ? `${job.stage || job.status} ${Math.round((job.fraction || 0) * 100)}%` : job.status}
      </span>
      {running && (
        <button className="ghost small-btn" onClick={() => engineCall("POST", `/jobs/${encodeURIComponent(job.id)}/cancel`, {}).catch(() => {})}>
          Stop
        </button>
      )}
      {job.status === "failed" && <ErrorNote message={job.error || "The job failed."} report={job.report} className="bad" />}
    </div>
  );
}

export function StorageTab() {
  const [view, setView] = useState<StorageView | null>(null);
  const [error, setError] = useState("");
  const [actionRunning, setActionRunning] = useState(false);
  const [jobId, setJobId] = useState<string | null>(null);
  const [rightsTicked, setRightsTicked] = useState(false);
  const [freedMessage, setFreedMessage] = useState("");
  const [capText, setCapText] = useState<string | null>(null);

  const load = async () => {
    try {
      const v = await engineCall<StorageView>("GET", "/storage");
      setView(v);
      if (v.indexing?.id) setJobId((id) => id || v.indexing!.id);
    } catch (e) {
      setError(errorText(e));
    }
  };

  useEffect(() => {
    load();
  }, []);

  const job = followJob(jobId, () => load());
  const jobBusy = jobRunning(job);

  async function plain(request: () => Promise<unknown>, onAnswer?: (answer: StorageView) => void) {
    setActionRunning(true);
    setError("");
    try {
      const answer = (await request()) as StorageView | JobView;
      if (answer && typeof answer === "object" && "disk" in answer) {
        setView(answer);
        onAnswer?.(answer);
      } else {
        await load();
      }
      return answer;
    } catch (e) {
      setError(errorText(e));
      return null;
    } finally {
      setActionRunning(false);
    }
  }

  const freeing = (request: () => Promise<unknown>) =>
    plain(request, (answer) => setFreedMessage(freedText(answer.freed || 0, answer.videos)));
  const startJob = async (request: () => Promise<unknown>) => {
    const answer = (await plain(request)) as JobView | null;
    if (answer && "id" in answer) setJobId(answer.id);
  };
  const settings = (changes: Record<string, unknown>) => plain(() => engineCall("PUT", "/storage/settings", changes));

  if (!view) {
    return error ? <ErrorNote message={error} className="panel error" /> : <div className="panel muted">Measuring…</div>;
  }

  const projectsTotal = view.projects.reduce((n, p) => n + (p.usage.total || 0), 0);
  const spareTotal = view.projects.filter((p) => !p.building).reduce((n, p) => n + (p.spare || 0), 0);
  const lowSpace = view.disk.free < LOW_SPACE;
  const used = Math.min(100, 100 * (1 - view.disk.free / Math.max(1, view.disk.total)));
  const currentSpeed = SPEED_PROFILES.find((s) => s.value === view.settings.speed) || SPEED_PROFILES[1];
  const busy = actionRunning;

  async function changeFolder(prompt: string, key: string) {
    const path = await pickFolder(prompt).catch((e) => {
      setError(errorText(e));
      return null;
    });
    if (path) settings({ [key]: path });
  }

  return (
    <div className="storage">
      <p className="muted">Videos need room while they build. Kestrio cleans up after itself; here you choose where things live.</p>
      {error && <p className="bad">{error}</p>}

      <div className="card">
        <b>This computer</b>
        <p className={lowSpace ? "bad" : undefined}>
          {formatSize(view.disk.free)} free of {formatSize(view.disk.total)}
        </p>
        <div className="meter">
          <div style={{ width: `${used}%` }} />
        </div>
        <p className="muted small">
          Projects use {formatSize(projectsTotal)}. Downloaded models: {formatSize(view.cache)}.{" "}
          {lowSpace && "Space is low: free up space or archive old projects below."}
        </p>
        {spareTotal > 100 * MIB && (
          <button
            title="On every finished video: clips it doesn't use, rendered pieces, shot pictures and old narration takes. Each video, its script, settings and voice stay."
            disabled={busy}
            onClick={async () => {
              const text = `Free up ${formatSize(spareTotal)} from your finished videos? The videos, scripts, settings and voice stay. Kestrio makes the rest again if you change a video later; that one build takes a little longer.`;
              if (await askConfirm(text, "Free up space")) freeing(() => engineCall("POST", "/storage/free-up", {}));
            }}
          >
            Free up {formatSize(spareTotal)} from finished videos
          </button>
        )}
        {freedMessage && <p className="good">{freedMessage}</p>}
        <p>
          <b>Build speed</b>
        </p>
        <div className="row">
          {SPEED_PROFILES.map((s) => (
            <button
              key={s.value}
              className={s.value === currentSpeed.value ? undefined : "ghost"}
              title={s.explanation}
              disabled={busy}
              onClick={() => settings({ speed: s.value })}
            >
              {s.label}
            </button>
          ))}
        </div>
        <p className="muted small">
          {currentSpeed.explanation} ({view.speed.workers} at a time, {view.speed.threads || "all"} threads each.)
        </p>
      </div>

      <div className="card">
        <b>Projects</b>
        <p>
          New projects go in <code>{view.projects_dir}</code>{" "}
          <button className="ghost small-btn" disabled={busy} onClick={() => changeFolder("Where should new projects go? An external drive is fine.", "projects_dir")}>
            Change…
          </button>
        </p>
        {view.projects.length > 0 && (
          <table className="table">
            <thead>
              <tr>
                <th>Project</th>
                <th>Size</th>
                <th>Footage</th>
                <th>Render cache</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {view.projects.map((p) => {
                const name = nameOf(p);
                const action = spaceAction(p);
                return (
                  <tr key={p.dir}>
                    <td>
                      {name}
                      {p.archived ? " · archived" : ""}
                      {p.kept ? " · footage kept" : ""}
                    </td>
                    <td>{formatSize(p.usage.total)}</td>
                    <td>{formatSize(p.usage.footage)}</td>
                    <td>{formatSize(p.usage.render_cache)}</td>
                    <td className="row">
                      {p.archived ? (
                        <button
                          className="ghost small-btn"
                          title="Download the same clips again"
                          disabled={busy || p.building || jobBusy}
                          onClick={() => startJob(() => engineCall("POST", "/storage/project/restore", { dir: p.dir }))}
                        >
                          Restore
                        </button>
                      ) : (
                        <button
                          className="ghost small-btn"
                          title="Keep the script, plan, narration and video; drop the footage (it can come back exactly)"
                          disabled={busy || p.building}
                          onClick={async () => {
                            const size = p.usage.footage + (p.usage.previews || 0) + p.usage.render_cache;
                            const text = `Archive "${name}"? Its footage (${formatSize(size)}) is deleted and can be downloaded again later.`;
                            if (await askConfirm(text, "Archive")) plain(() => engineCall("POST", "/storage/project/archive", { dir: p.dir }));
                          }}
                        >
                          Archive
                        </button>
                      )}
                      {action && (
                        <button
                          className="ghost small-btn"
                          title={
                            action === "free"
                              ? "Clips the video doesn't use, rendered pieces, shot pictures and old narration takes. The video, script, settings and voice stay."
                              : "Delete downloaded clips the video doesn't use, and its render cache"
                          }
                          disabled={busy || p.building}
                          onClick={() => freeing(() => engineCall("POST", "/storage/project/clean", { dir: p.dir }))}
                        >
                          {action === "free" ? `Free up ${formatSize(p.spare)}` : "Tidy"}
                        </button>
                      )}
                      <button className="ghost small-btn" disabled={busy} onClick={() => plain(() => engineCall("POST", "/reveal", { path: p.dir }))}>
                        Show
                      </button>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </div>

      <div className="card">
        <div className="row">
          <b>Kept footage</b>
          {view.kept.connected ? (
            <span className="muted">
              {view.kept.clips} clips, {formatSize(view.kept.size)} of {formatSize(view.kept.cap)}
            </span>
          ) : (
            <span className="warn">Drive not connected</span>
          )}
        </div>
        <p className="muted small">
          Clips from finished videos, saved with their licenses for later videos. If this drive isn't plugged in, builds
          simply go without them.
        </p>
        <p>
          Saved in <code>{view.kept.path}</code>{" "}
          <button className="ghost small-btn" disabled={busy} onClick={() => changeFolder("Where should kept footage go? An external drive is fine.", "footage_dir")}>
            Change…
          </button>
        </p>
        <div className="row">
          <label className="row">
            After each video
            <select value={view.settings.keep_footage || "ask"} disabled={busy} onChange={(e) => settings({ keep_footage: e.target.value })}>
              <option value="ask">Ask me</option>
              <option value="always">Always keep</option>
              <option value="never">Never keep</option>
            </select>
          </label>
          <label className="row">
            Limit
            <input
              type="number"
              min={1}
              step={1}
              value={capText ?? String(view.settings.footage_cap_gb ?? "")}
              onChange={(e) => {
                setCapText(e.target.value);
                settings({ footage_cap_gb: Math.max(1, Number(e.target.value) || 0) });
              }}
              onBlur={() => setCapText(null)}
            />
            GB
          </label>
        </div>
        <p className="muted small">
          Over the limit, the least recently used clips are removed; their links stay, so they can be downloaded again.{" "}
          {view.remembered} clips are remembered as links (no space used).
        </p>
      </div>

      <div className="card">
        <div className="row">
          <b>Your clip folders and drives</b>
          <button className="ghost small-btn" disabled={busy || jobBusy} onClick={() => startJob(() => engineCall("POST", "/library/scan", {}))}>
            Rescan
          </button>
        </div>
        <p className="muted small">
          Point Kestrio at a folder or a whole drive where you keep your own clips. It reads them in the background (paused
          while a video renders) and searches them first in every build. Files stay where they are.
        </p>
        {view.folders.map((f) => (
          <div key={f.id} className="folder-row row">
            <span className={`light ${f.connected ? "green" : "yellow"}`} />
            <code>{f.path}</code>
            <span className="small">
              {f.kept ? "kept footage · " : ""}
              {f.counts.ready || 0} ready
              {f.counts.pending ? `, ${f.counts.pending} to read` : ""}
              {f.counts.missing ? `, ${f.counts.missing} missing` : ""}
              {f.counts.error ? `, ${f.counts.error} unreadable` : ""}
              {f.connected ? "" : " · not connected"}
            </span>
            {!f.kept && (
              <button
                className="ghost danger small-btn"
                disabled={busy}
                onClick={async () => {
                  if (await askConfirm("Stop using this folder? Your files are not touched.", "Remove")) {
                    plain(() => engineCall("POST", "/library/folders/remove", { id: f.id }));
                  }
                }}
              >
                Remove
              </button>
            )}
          </div>
        ))}
        <div className="row">
          <label className="toggle">
            <input type="checkbox" checked={rightsTicked} onChange={(e) => setRightsTicked(e.target.checked)} /> I have the
            rights to use the clips in the folder I add
          </label>
          <button
            disabled={!rightsTicked || busy || jobBusy}
            onClick={async () => {
              const path = await pickFolder("Choose a folder or drive with your clips").catch((e) => {
                setError(errorText(e));
                return null;
              });
              if (path) startJob(() => engineCall("POST", "/library/folders", { path, rights_ack: true }));
            }}
          >
            Add folder or drive…
          </button>
        </div>
        {job && job.kind !== "learn_channel" && <JobLine job={job} running={jobBusy} />}
      </div>

      {view.drives.length > 0 && (
        <div className="card">
          <b>Drives</b>
          {view.drives.map((d) => (
            <div key={d.path} className="row">
              <span>{d.name}</span>
              <span className="muted">
                {formatSize(d.free)} free of {formatSize(d.total)}
              </span>
            </div>
          ))}
        </div>
      )}

      <RemoveAppCard />
    </div>
  );
}
