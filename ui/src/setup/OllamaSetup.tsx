// The free AI writer: the Ollama app downloads its model through its own local interface.
import { useEffect, useState } from "react";
import { OLLAMA_DOWNLOAD_URL } from "../config";
import { engineCall } from "../lib/engine";
import { ErrorNote } from "../lib/ErrorNote";
import { jobRunning, type JobView, errorText } from "../lib/helpers";
import { followJob } from "../lib/jobs";
import { ProgressBar, runningJobOf } from "./ToolsDownload";

interface OllamaState {
  installed: boolean;
  running: boolean;
}

export function OllamaSetup({ onReady }: { onReady?: () => void }) {
  const [state, setState] = useState<OllamaState | null>(null);
  const [jobId, setJobId] = useState<string | null>(null);
  const [error, setError] = useState("");
  const [report, setReport] = useState<string | undefined>();

  const ask = () =>
    engineCall<OllamaState>("GET", "/setup/ollama")
      .then(setState)
      .catch(() => {});

  useEffect(() => {
    ask();
    runningJobOf("ollama").then((id) => id && setJobId(id));
  }, []);

  const job = followJob(jobId, (view) => {
    ask();
    if (view.status === "done") onReady?.();
    else if (view.status === "failed") {
      setError(view.error || "The download stopped.");
      setReport(view.report);
    }
  });

  async function pull() {
    setError("");
    try {
      const view = await engineCall<JobView>("POST", "/setup/ollama/pull", {});
      setJobId(view.id);
    } catch (e) {
      setError(errorText(e));
    }
  }

  if (state?.installed) {
    return (
      <div className="key-row ollama-model">
        <b>Free AI writer (Ollama)</b>
        <p className="good small">✓ Ready: the free model is downloaded.</p>
      </div>
    );
  }
  const notRunning = state !== null && !state.running;
  return (
    <div className="key-row ollama-model">
      <b>Free AI writer (Ollama)</b>
      <ol>
        <li>
          Download Ollama from <a href={OLLAMA_DOWNLOAD_URL} target="_blank" rel="noreferrer">ollama.com</a>, install it
          and open it like any other app. {state?.running && <span className="good">✓ Ollama is open.</span>}
        </li>
        <li>
          Click <b>Download the free model</b> (about 5 GB, once).
        </li>
      </ol>
      {jobRunning(job) ? (
        <div>
          <ProgressBar percent={Math.round((job!.fraction || 0) * 100)} />
          <p className="small">Downloading the free model: {Math.round((job!.fraction || 0) * 100)}%.</p>
          <p className="muted small">Keep Kestrio and Ollama open.</p>
        </div>
      ) : (
        <div className="row">
          <button disabled={notRunning} onClick={pull}>
            Download the free model
          </button>
          <button className="ghost" onClick={ask}>
            Check again
          </button>
        </div>
      )}
      {notRunning && (
        <p className="muted small">
          Kestrio can't see Ollama yet. Open the Ollama app (on a Mac its icon appears at the top of the screen, on Windows
          near the clock), then click <b>Check again</b>.
        </p>
      )}
      {error && (
        <>
          <ErrorNote message={error} report={report} inline className="bad" />
          <p className="muted small">
            If it keeps stopping: make sure Ollama is open and you have about 6 GB of free space, then click Download
            again. It carries on from where it stopped.
          </p>
        </>
      )}
    </div>
  );
}
