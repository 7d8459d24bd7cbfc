// The long-form project page: the frame around the Script, Build and Video steps, the one job it
// follows in the job bar, the channel field, and the way jobs are started and followed.
import { useCallback, useEffect, useRef, useState } from "react";
import { ChannelChooser } from "../channels/chooser";
import { askConfirm } from "../lib/dialogs";
import { engineCall } from "../lib/engine";
import { ErrorNote } from "../lib/ErrorNote";
import { brandKitSummary, type KitSummary } from "../lib/forms";
import { jobRunning, openChannel, type JobView, errorText } from "../lib/helpers";
import { followJob } from "../lib/jobs";
import { renameProject, trashProject } from "../projects/ProjectsList";
import { ScriptReview, type ScriptView } from "./ScriptReview";
import { ScriptWriter, SuggestedChanges, type Candidate, type SavedAngles, type WritingRequest } from "./ScriptWriter";
import { VideoSettings, type BuildView } from "./VideoSettings";
import { PlannedPanel, VideoPanel, type VideoView } from "./VideoStep";

export type Step = "script" | "build" | "video";

export interface ProjectView extends BuildView, VideoView {
  dir: string;
  name: string;
  channel?: string;
  brand_kit?: KitSummary | null;
  script?: (ScriptView & BuildView["script"]) | null;
  candidate?: Candidate | null;
  angles?: SavedAngles | null;
  jobs?: JobView[];
  video?: string;
  planned?: boolean;
  updated?: number;
  build_options?: (Record<string, unknown> & VideoView["build_options"]) | null;
}


// The last log line without its leading "hh:mm:ss " time stamp.
export function lastLogLine(log: string[] | undefined): string {
  const last = log && log.length ? log[log.length - 1] : "";
  return /^[0-9:]{8} /.test(last) ? last.slice(9) : last;
}

interface JobBarProps {
  job: JobView;
  onCancel: () => void;
  onClose: () => void;
}

export function JobBar({ job, onCancel, onClose }: JobBarProps) {
  const [stopping, setStopping] = useState(false);
  const [showLog, setShowLog] = useState(false);
  const running = jobRunning(job);
  const percent = Math.round((job.fraction ?? 0) * 100);
  useEffect(() => setStopping(false), [job.id]);
  return (
    <div className={`card jobbar${job.status === "failed" ? " failed" : job.status === "done" ? " done" : ""}`}>
      <div className="card-head">
        <div className="row">
          <b>{job.title || job.kind}</b>
          <span className="muted small">{running && job.stage ? job.stage : job.status}</span>
          <span className="small">{percent}%</span>
        </div>
        <div className="row">
          {running ? (
            <button
              className="ghost danger"
              disabled={stopping}
              title="Stops after the step in progress (a few seconds; up to about 20 if a service is slow). Nothing half-made is kept."
              onClick={() => {
                setStopping(true);
                onCancel();
              }}
            >
              {stopping ? "Stopping…" : "Cancel"}
            </button>
          ) : (
            <button className="ghost" onClick={onClose}>
              Dismiss
            </button>
          )}
          <button className="ghost" onClick={() => setShowLog((s) => !s)}>
            {showLog ? "Hide log" : "Log"}
          </button>
        </div>
      </div>
      <div className="bar" role="progressbar" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
        <div style={{ width: `${percent}%` }} />
      </div>
      {running && !showLog && <p className="muted small jobline">{lastLogLine(job.log)}</p>}
      {job.status === "failed" && <ErrorNote className="bad" message={job.error} report={job.report} />}
      {showLog && <pre className="log">{(job.log || []).join("\n")}</pre>}
    </div>
  );
}

interface ChannelFieldProps {
  value: string;
  onSave: (name: string) => void;
}

export function ChannelField({ value, onSave }: ChannelFieldProps) {
  const [channels, setChannels] = useState<string[]>([]);
  useEffect(() => {
    engineCall<{ channels: string[] }>("GET", "/channels")
      .then((answer) => setChannels(answer.channels || []))
      .catch(() => setChannels([]));
  }, []);
  return (
    <div className="row">
      <span className="flabel">Channel</span>
      <ChannelChooser value={value} channels={channels} onPick={onSave} />
    </div>
  );
}

interface ProjectPageProps {
  dir: string;
  onBack: () => void;
  onOpen?: (dir: string) => void;
}

export function ProjectPage({ dir, onBack }: ProjectPageProps) {
  const [view, setView] = useState<ProjectView | null>(null);
  const [step, setStep] = useState<Step>("script");
  const [jobId, setJobId] = useState<string | null>(null);
  const [text, setText] = useState("");
  const mark = useRef<HTMLDivElement>(null);

  const load = useCallback(async () => {
    try {
      setView(await engineCall<ProjectView>("GET", `/project?dir=${encodeURIComponent(dir)}`));
    } catch (e) {
      setText(errorText(e));
    }
  }, [dir]);

  useEffect(() => {
    setView(null);
    setJobId(null);
    setStep("script");
    setText("");
    load();
  }, [load]);

  // A page opened while a job of the project runs follows that job at once.
  useEffect(() => {
    if (!view || jobId) return;
    const running = (view.jobs || []).find((j) => j.status === "running" || j.status === "queued");
    if (running) setJobId(running.id);
  }, [view, jobId]);

  const job = followJob(jobId, (end) => {
    load();
    if (end.status === "done" && (end.kind === "build" || end.kind === "render")) setStep("video");
    if (end.status === "done" && end.kind === "handoff") {
      const zip = (end.result as { zip?: string } | null)?.zip;
      if (zip) engineCall("POST", "/reveal", { path: zip }).catch(() => {});
    }
    if (end.status === "failed") setText(end.error || "");
  });
  const busy = jobRunning(job) || (!!jobId && !job);

  useEffect(() => {
    if (text) mark.current?.scrollIntoView?.({ block: "center" });
  }, [text]);

  async function startJob(route: string, extra: Record<string, unknown> = {}) {
    setText("");
    try {
      const started = await engineCall<JobView>("POST", route, { dir, ...extra });
      setJobId(started.id);
    } catch (e) {
      setText(errorText(e));
    }
  }

  async function act(method: "POST" | "PUT", route: string, extra: Record<string, unknown> = {}) {
    setText("");
    try {
      setView(await engineCall<ProjectView>(method, route, { dir, ...extra }));
    } catch (e) {
      setText(errorText(e));
    }
  }

  // The build, with the spending-limit confirmation: an over-limit refusal is asked about once
  // and, confirmed, sent again with the limit lifted for this build.
  async function build(options: Record<string, unknown>) {
    setText("");
    try {
      const started = await engineCall<JobView>("POST", "/project/jobs/build", { dir, options });
      setJobId(started.id);
      mark.current?.scrollIntoView?.({ block: "center" });
    } catch (e) {
      const refusal = errorText(e);
      if (refusal.includes("Build anyway") && (await askConfirm(`${refusal}\n\nBuild anyway?`, "Build anyway"))) {
        await startJob("/project/jobs/build", { options: { ...options, allow_over_cap: true } });
        return;
      }
      setText(refusal);
    }
  }

  if (!view) {
    return (
      <div className="durvex">
        {text ? <ErrorNote message={text} /> : <p className="muted">Loading…</p>}
      </div>
    );
  }

  const script = view.script || null;
  const hasVideo = !!view.video || !!view.planned;
  const refreshKey = `${view.updated ?? 0}:${job && job.status === "done" ? 1 : 0}`;
  const steps: [Step, string, boolean][] = [
    ["script", "Script", true],
    ["build", "Build", !!script],
    ["video", "Video", hasVideo],
  ];

  return (
    <div className="durvex" data-refresh={refreshKey}>
      <div className="page-head">
        <div>
          <button className="ghost" onClick={onBack}>
            ← Projects
          </button>
          <h1>
            {view.name}{" "}
            <button
              className="linkish small"
              onClick={async () => {
                if (await renameProject(dir, view.name)) load();
              }}
            >
              Rename
            </button>
            <button
              className="linkish small danger"
              disabled={busy}
              onClick={async () => {
                if (await trashProject(dir)) onBack();
              }}
            >
              Delete…
            </button>
          </h1>
          {script?.title && script.title !== view.name && <p className="muted small">Script title: {script.title}</p>}
          <ChannelField value={view.channel || ""} onSave={(channel) => act("PUT", "/project/channel", { channel })} />
          <p className="kit-note muted small">
            {brandKitSummary(view.brand_kit)}{" "}
            <button className="linkish" onClick={() => openChannel(view.channel)}>
              {view.brand_kit?.kit ? "Edit brand kit" : "Set one up"}
            </button>
          </p>
          <div className="steps row">
            {steps.map(([id, label, enabled], i) => (
              <button
                key={id}
                className={`step${step === id ? " on" : ""}`}
                aria-pressed={step === id}
                disabled={!enabled}
                onClick={() => setStep(id)}
              >
                {i + 1} {label}
              </button>
            ))}
          </div>
        </div>
      </div>
      <div ref={mark} />
      <ErrorNote message={text} />
      {jobId && job && (
        <JobBar
          job={job}
          onCancel={() => engineCall("POST", `/jobs/${encodeURIComponent(job.id)}/cancel`).catch(() => {})}
          onClose={() => setJobId(null)}
        />
      )}
      {step === "script" &&
        (view.candidate ? (
          <SuggestedChanges candidate={view.candidate} onDecide={(accept) => act("POST", "/project/script/candidate", { accept })} />
        ) : script ? (
          <ScriptReview
            script={script}
            busy={busy}
            onSave={(beats) => act("PUT", "/project/script/beats", { beats })}
            onLock={(locked) => act("PUT", "/project/script/lock", { locked })}
            onFactCheck={() => startJob("/project/jobs/factcheck", { topic: script.title })}
            onRewrite={(beat_ids, mode, instruction) => startJob("/project/jobs/rewrite", { beat_ids, mode, instruction })}
            onVoiceCheck={() => startJob("/project/jobs/voicecheck")}
            onVoiceFix={(beat_ids) => startJob("/project/jobs/voicefix", beat_ids ? { beat_ids } : {})}
            onReplace={() => act("POST", "/project/script/clear")}
            onNext={() => setStep("build")}
          />
        ) : (
          <ScriptWriter
            busy={busy}
            saved={view.angles || null}
            onGenerate={(request: WritingRequest) => startJob("/project/jobs/generate", { ...request })}
            onAngles={(request: WritingRequest) => startJob("/project/jobs/angles", { ...request })}
            onPaste={(text, title) => act("POST", "/project/script/import", { text, title })}
            onUpload={(name, data) => act("POST", "/project/script/upload", { name, data })}
            onImprove={(draft) => startJob("/project/jobs/improve", { draft })}
          />
        ))}
      {step === "build" && script && (
        <VideoSettings
          key={view.dir}
          view={view}
          busy={busy}
          onBuild={(options) => build({ ...options })}
          onApprove={() => act("PUT", "/project/script/lock", { locked: true })}
          onOwnFile={(path) => startJob("/project/jobs/own-voice", { path })}
          onOwnClear={() => act("POST", "/project/own-voice/clear")}
          onVoice={(voice) => act("POST", "/project/voice", { voice })}
        />
      )}
      {step === "video" &&
        (view.planned ? (
          <PlannedPanel view={view} busy={busy} onRender={() => startJob("/project/jobs/render")} />
        ) : view.video ? (
          <VideoPanel view={view} busy={busy} onRender={() => startJob("/project/jobs/render")} />
        ) : null)}
    </div>
  );
}
