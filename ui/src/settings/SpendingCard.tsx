// The "Spending" tab: this month's estimated cost and the two limits the engine enforces.
import { useEffect, useState } from "react";
import { engineCall } from "../lib/engine";
import { ErrorNote } from "../lib/ErrorNote";
import { errorText } from "../lib/helpers";

interface SpendingView {
  month: number;
  settings: { per_video_usd: number; per_month_usd: number };
  projects: { name: string; usd: number }[];
}

type LimitKey = "per_video_usd" | "per_month_usd";


// A limit as typed: empty or unreadable is no limit.
export function limitOf(text: string): number {
  const n = Number(text);
  return text.trim() && Number.isFinite(n) && n > 0 ? n : 0;
}

function LimitField({ value, step, onSave }: { value: number; step: number; onSave: (n: number) => void }) {
  const [text, setText] = useState(value ? String(value) : "");
  useEffect(() => setText(value ? String(value) : ""), [value]);
  return (
    <input
      type="number"
      min={0}
      step={step}
      placeholder="none"
      value={text}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => onSave(limitOf(text))}
    />
  );
}

export function SpendingCard() {
  const [view, setView] = useState<SpendingView | null>(null);
  const [error, setError] = useState("");

  useEffect(() => {
    engineCall<SpendingView>("GET", "/spending")
      .then(setView)
      .catch((e) => setError(errorText(e)));
  }, []);

  if (!view) return <ErrorNote message={error} />;

  async function save(key: LimitKey, n: number) {
    try {
      setView(await engineCall<SpendingView>("PUT", "/spending/settings", { [key]: n }));
      setError("");
    } catch (e) {
      setError(errorText(e));
    }
  }

  return (
    <div className="card spending">
      <div className="row">
        <b>Spending</b>
        <span className="muted">about ${view.month.toFixed(2)} this month (estimated)</span>
      </div>
      <div className="row">
        <label className="row">
          Limit per video $
          <LimitField value={view.settings.per_video_usd} step={0.5} onSave={(n) => save("per_video_usd", n)} />
        </label>
        <label className="row">
          Limit per month $
          <LimitField value={view.settings.per_month_usd} step={1} onSave={(n) => save("per_month_usd", n)} />
        </label>
      </div>
      <p className="muted small">
        Kestrio asks before a build that would pass a limit, and stops a build that runs past the per-video limit. Amounts
        are estimates; each provider's own dashboard shows what you're actually charged.
      </p>
      {view.projects.length > 0 && (
        <p className="small">
          This month: {view.projects.slice(0, 6).map((p) => `${p.name} $${p.usd.toFixed(2)}`).join(" · ")}
        </p>
      )}
      {error && <p className="bad">{error}</p>}
    </div>
  );
}
