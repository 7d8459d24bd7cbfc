// Following one engine job until it ends.
import { useEffect, useRef, useState } from "react";
import { engineCall, isEngineError, type EngineError } from "./engine";
import type { JobView } from "./helpers";

// A refusal of the job itself (unknown id), or no engine at all (the web view's network error).
function followingIsOver(e: unknown): boolean {
  if (isEngineError(e)) {
    const status = (e as EngineError).status ?? 0;
    return status >= 400 && status < 500;
  }
  return e instanceof TypeError;
}

const END = new Set(["done", "failed", "cancelled"]);
export const POLL_MS = 700;

// The latest view of job `jobId` (null without one), polled every 700 ms after each answer until
// it ends; `onFinished` is called once per job id with the end view. Following also stops when the
// engine says it doesn't know the job, or the engine can't be reached any more: neither comes
// right by asking again.
export function followJob(jobId: string | null | undefined, onFinished?: (view: JobView) => void): JobView | null {
  const [view, setView] = useState<JobView | null>(null);
  const reported = useRef<string | null>(null);
  const finished = useRef(onFinished);
  finished.current = onFinished;

  useEffect(() => {
    if (!jobId) {
      setView(null);
      return;
    }
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      let answer: JobView | null = null;
      try {
        answer = await engineCall<JobView>("GET", `/jobs/${encodeURIComponent(jobId)}`);
      } catch (e) {
        if (followingIsOver(e)) return;
        answer = null;
      }
      if (!live) return;
      if (answer) {
        setView(answer);
        if (END.has(answer.status)) {
          if (reported.current !== jobId) {
            reported.current = jobId;
            finished.current?.(answer);
          }
          return;
        }
      }
      timer = setTimeout(poll, POLL_MS);
    };
    poll();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [jobId]);

  return jobId ? view : null;
}
