// The one-time download of tools and models, with its progress.
import { useEffect, useState } from "react";
import { engineCall } from "../lib/engine";
import { ErrorNote } from "../lib/ErrorNote";
import { formatSize, jobRunning, type JobView, errorText } from "../lib/helpers";
import { followJob } from "../lib/jobs";
import { getSetup, missingLists, type ModelsCheck } from "./check";

export function ProgressBar({ percent }: { percent: number }) {
  return (
    <div className="dl-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
      <div style={{ width: `${Math.max(2, percent)}%` }} />
    </div>
  );
}

// A queued or running job of this kind, to follow one started elsewhere.
export async function runningJobOf(kind: string): Promise<string | null> {
  try {
    const list = await engineCall<JobView[]>("GET", "/jobs");
    return list.find((j) => j.kind === kind && jobRunning(j))?.id ?? null;
  } catch {
    return null;
  }
}

interface Props {
  onDone?: () => void;
  label?: string;
  primary?: boolean;
}

export function ToolsDownload({ onDone, label = "Download", primary = false }: Props) {
  const [models, setModels] = useState<ModelsCheck | null>(null);
  const [total, setTotal] = useState(0);
  const [jobId, setJobId] = useState<string | null>(null);
  const [error, setError] = useState("");
  const [finished, setFinished] = useState<JobView | null>(null);

  const check = () =>
    getSetup("0")
      .then((c) => {
        setModels(c.models);
        if (c.models.size) setTotal((t) => t || c.models.size);
      })
      .catch(() => {});

  useEffect(() => {
    check();
    runningJobOf("models").then((id) => id && setJobId(id));
  }, []);

  const job = followJob(jobId, (view) => {
    setFinished(view);
    check();
    if (view.status === "done") onDone?.();
  });

  async function start() {
    setError("");
    setFinished(null);
    try {
      const view = await engineCall<JobView>("POST", "/setup/models", {});
      setJobId(view.id);
    } catch (e) {
      setError(errorText(e));
    }
  }

  if (finished?.status === "done" && models?.ok) return <span className="good small">Downloaded.</span>;
  const lists = missingLists(models);
  const failed = finished?.status === "failed" ? finished.error || "The download stopped." : "";

  if (jobRunning(job)) {
    const percent = Math.round((job!.fraction || 0) * 100);
    return (
      <div className="tools-download">
        <div>
          <ProgressBar percent={percent} />
          <p className="small">
            Downloading {lists.plain || "tools and models"}: {percent}%{total ? ` of ${formatSize(total)}` : ""}.
          </p>
          <p className="muted small">Keep Kestrio open; you can use other pages meanwhile.</p>
        </div>
      </div>
    );
  }
  return (
    <span className="tools-download">
      <button className={primary ? undefined : "small-btn"} onClick={start}>
        {label}
      </button>
      {lists.plain && (
        <span className="muted small" title={`Details: ${lists.tech}`}>
          {lists.plain} ({formatSize(models!.size)}, once)
        </span>
      )}
      <ErrorNote message={error || failed} report={finished?.report} inline className="bad" />
    </span>
  );
}
