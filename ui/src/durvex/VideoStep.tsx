// The Video step: the planned panel after a build that stopped before rendering, or the finished
// video with its watchability summary, actions, side files, description and the offer to keep its
// footage for later videos.
import { useEffect, useRef, useState } from "react";
import { engineCall, fileUrl } from "../lib/engine";
import { ErrorNote } from "../lib/ErrorNote";
import { copyText, formatSize, pickFolder, revealLabel, type JobView, errorText } from "../lib/helpers";
import { followJob } from "../lib/jobs";

export interface Watchability {
  score: number;
  notes?: string[];
  silence?: (number | [number, ...unknown[]])[];
  black?: (number | [number, ...unknown[]])[];
  jumps?: (number | [number, ...unknown[]])[];
  static?: (number | [number, ...unknown[]])[];
  repeats?: (number | [number, ...unknown[]])[];
}

export interface VideoView {
  dir: string;
  video?: string;
  planned?: boolean;
  updated?: number;
  watchability?: Watchability | null;
  description?: string;
  files?: { name: string; what: string; path: string }[];
  build_options?: { aspect?: string; graphics?: boolean } | null;
  jobs?: JobView[];
}

const reveal = (path: string) => engineCall("POST", "/reveal", { path }).catch(() => {});

// What a finished editor package left: the zip next to the video (or, without one, its folder),
// its size and the files that could not be put in.
export interface EditorPackage {
  zip?: string;
  folder?: string;
  bytes?: number;
  missing?: number | string[];
}

// The newest editor package that was made, from the project's jobs (newest first).
export function latestPackage(jobs: JobView[] | undefined): EditorPackage | null {
  const done = (jobs || []).find((j) => j.kind === "handoff" && j.status === "done");
  const result = done?.result as EditorPackage | null | undefined;
  return result && (result.zip || result.folder) ? result : null;
}

// A package's size in decimal units: one decimal of GB from 1,000,000,000 bytes, else whole MB
// (never under 1).
export function packageSize(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  return `${Math.max(1, Math.round(bytes / 1e6))} MB`;
}

function missingCount(missing: EditorPackage["missing"]): number {
  return Array.isArray(missing) ? missing.length : Number(missing) || 0;
}

export function EditorPackageButton({ pack }: { pack: EditorPackage }) {
  const missing = missingCount(pack.missing);
  const size = typeof pack.bytes === "number" && pack.bytes > 0 ? ` (${packageSize(pack.bytes)})` : "";
  return (
    <button
      className="ghost"
      title={missing ? `${missing} file(s) were missing; README.txt in the package lists them` : "The zip next to the video"}
      onClick={() => reveal((pack.zip || pack.folder)!)}
    >
      Show editor package{size}
      {missing > 0 && " ⚠"}
    </button>
  );
}

const timeOf = (entry: number | [number, ...unknown[]]) => (Array.isArray(entry) ? Number(entry[0]) : Number(entry));

export interface Spot {
  t: number;
  kind: string;
}

// The first eight places worth a look (silences, black stretches, loudness jumps, frozen
// stretches, repeats, in that order), then in time order.
export function watchSpots(w: Watchability): Spot[] {
  const spots: Spot[] = [];
  const add = (list: Watchability["silence"], kind: string) => (list || []).forEach((e) => spots.push({ t: timeOf(e), kind }));
  add(w.silence, "silence");
  add(w.black, "black");
  add(w.jumps, "loud");
  add(w.static, "frozen");
  add(w.repeats, "repeat");
  return spots.slice(0, 8).sort((a, b) => a.t - b.t);
}

export const spotClock = (t: number) => {
  const whole = Math.floor(t);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
};

export function WatchabilitySummary({ record, onSeek }: { record: Watchability; onSeek: (t: number) => void }) {
  const spots = watchSpots(record);
  const colour = record.score >= 80 ? "good" : record.score >= 55 ? "" : "bad";
  return (
    <div>
      <p>
        <b className={colour}>Watchability {record.score}/100</b>
        <span className="muted"> how alive it looks and sounds: movement, footage vs graphics, repeats, silences</span>
      </p>
      <ul>
        {(record.notes || []).slice(0, 6).map((n, i) => (
          <li key={i}>{n}</li>
        ))}
      </ul>
      {spots.length > 0 && (
        <div className="row small">
          {spots.length === 1 ? "1 spot worth a look:" : `${spots.length} spots worth a look:`}
          {spots.map((s, i) => (
            <button key={i} className="ghost small-btn" onClick={() => onSeek(s.t)}>
              {spotClock(s.t)} {s.kind}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

interface KeepOffer {
  clips: number;
  size: number;
  location: string;
  connected: boolean;
  keep: string;
}

export function KeepFootageOffer({ dir, version }: { dir: string; version?: number }) {
  const [offer, setOffer] = useState<KeepOffer | null>(null);
  const [dest, setDest] = useState<string | null>(null);
  const [always, setAlways] = useState(false);
  const [hidden, setHidden] = useState(false);
  const [job, setJob] = useState<string | null>(null);
  const [refused, setRefused] = useState("");
  const [kept, setKept] = useState<{ kept: number; size: number; location: string } | null>(null);
  const [reload, setReload] = useState(0);

  useEffect(() => {
    engineCall<KeepOffer>("GET", `/storage/keep?dir=${encodeURIComponent(dir)}`)
      .then((o) => {
        setOffer(o);
        setDest((d) => d ?? o.location);
      })
      .catch(() => setOffer(null));
  }, [dir, version, reload]);

  const view = followJob(job, (end) => {
    if (end.status === "done" && end.result) setKept(end.result as { kept: number; size: number; location: string });
    setReload((r) => r + 1);
  });
  const running = !!job && (!view || view.status === "queued" || view.status === "running");

  if (kept) {
    return (
      <p className="good">
        Kept {kept.kept} {kept.kept === 1 ? "clip" : "clips"} ({formatSize(kept.size)}) in {kept.location}. Later videos search
        them first.
      </p>
    );
  }
  if (!offer || hidden || offer.keep === "never" || offer.clips <= 0 || (offer.keep === "always" && !job)) return null;
  const start = async () => {
    setRefused("");
    try {
      const started = await engineCall<JobView>("POST", "/storage/keep", always ? { dir, dest, always: true } : { dir, dest });
      setJob(started.id);
    } catch (e) {
      setRefused(errorText(e));
    }
  };
  return (
    <div className="card">
      <b>Keep this video's footage for future videos?</b>
      <p className="muted small">
        {offer.clips} {offer.clips === 1 ? "clip" : "clips"}, {formatSize(offer.size)}. Saved with their licenses and what they
        show; later videos on similar topics use them first instead of searching and checking again.
      </p>
      <p className="small">
        Save in <code>{dest}</code>{" "}
        <button
          className="linkish"
          disabled={running}
          onClick={async () => {
            const folder = await pickFolder("Where should kept footage go? An external drive is fine.");
            if (folder) setDest(folder);
          }}
        >
          Change…
        </button>
      </p>
      {!offer.connected && dest === offer.location && <p className="warn small">That drive isn't connected. Plug it in or choose another folder.</p>}
      <label className="toggle">
        <input type="checkbox" checked={always} onChange={(e) => setAlways(e.target.checked)} /> Always keep footage (change this in
        Storage)
      </label>
      <div className="row">
        <button disabled={running} onClick={start}>
          {running ? `Keeping… ${Math.round((view?.fraction ?? 0) * 100)}%` : "Keep footage"}
        </button>
        <button className="ghost" disabled={running} onClick={() => setHidden(true)}>
          Not now
        </button>
      </div>
      {view?.status === "failed" && <ErrorNote className="bad" message={view.error} report={view.report} />}
      {refused && <p className="bad">{refused}</p>}
    </div>
  );
}

export function PlannedPanel({ view, busy, onRender }: { view: VideoView; busy: boolean; onRender: () => void }) {
  return (
    <div className="card">
      <div className="planned-head">
        <h2>Your video is planned, not rendered yet</h2>
        <p className="muted">
          Every shot, line and caption is in place. Look through the timeline and the shots below, change anything you like, then
          render. Rendering happens on this computer and has no AI cost.
          {view.video && " Your last render is still in the exports folder until this one replaces it."}
        </p>
      </div>
      <button
        disabled={busy}
        title="Makes the video from the timeline as it is now, with your brand kit, then the description, captions file and checks"
        onClick={onRender}
      >
        {busy ? "Working…" : "Render my video"}
      </button>
    </div>
  );
}

export function VideoPanel({ view }: { view: VideoView; busy: boolean; onRender: () => void }) {
  const [src, setSrc] = useState("");
  const [copied, setCopied] = useState(false);
  const player = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    if (!view.video) return;
    fileUrl(view.video).then((url) => setSrc(`${url}&v=${view.updated ?? 0}`));
  }, [view.video, view.updated]);
  const seek = (t: number) => {
    if (player.current) player.current.currentTime = t;
  };
  const files = view.files || [];
  const pack = latestPackage(view.jobs);
  return (
    <div className="card">
      <KeepFootageOffer dir={view.dir} version={view.updated} />
      {src && <video ref={player} controls src={src} style={{ width: "100%" }} />}
      {view.watchability && <WatchabilitySummary record={view.watchability} onSeek={seek} />}
      <div className="row">
        {view.video && (
          <button className="ghost" onClick={() => reveal(view.video!)}>
            {revealLabel}
          </button>
        )}
        {view.description && (
          <button
            className="ghost"
            onClick={async () => {
              if (await copyText(view.description || "")) {
                setCopied(true);
                setTimeout(() => setCopied(false), 1500);
              }
            }}
          >
            {copied ? "Copied ✓" : "Copy description"}
          </button>
        )}
        {pack && <EditorPackageButton pack={pack} />}
      </div>
      {files.length > 0 && (
        <div className="export-files">
          <h2>Your files</h2>
          <p className="muted small">Saved next to the video, in the project's exports folder:</p>
          {files.map((f) => (
            <p key={f.path} className="small">
              <code>{f.name}</code> <span className="muted">{f.what}</span>{" "}
              <button className="linkish" onClick={() => reveal(f.path)}>
                {revealLabel}
              </button>
            </p>
          ))}
        </div>
      )}
      {view.description && (
        <>
          <h2>Description</h2>
          <pre className="desc">{view.description}</pre>
        </>
      )}
    </div>
  );
}
