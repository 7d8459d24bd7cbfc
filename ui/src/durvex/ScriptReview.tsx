// The script review: the script's size and checks, the beats as editable lines under their
// section headings, the fact-check and voice findings on their lines, rewriting of chosen lines,
// and the approval that locks the script for building. Edits save themselves.
import { useEffect, useRef, useState } from "react";
import { askConfirm, askText } from "../lib/dialogs";

export interface Beat {
  id: string;
  text: string;
  visual?: string;
  section?: string;
  est_seconds?: number;
  citations?: string[];
}

export interface Source {
  id: string;
  url: string;
  title?: string;
  provider?: string;
}

export interface Flag {
  beat_id: string;
  type: string;
  verdict: string;
  claim?: string;
  note?: string;
}

export interface VoiceCheck {
  score?: number;
  channel?: string;
  summary?: string;
  metrics?: { key: string; label: string; ok: boolean; script: string | number; channel: string | number }[];
}

export interface ScriptView {
  title?: string;
  words?: number;
  runtime?: number;
  beats: Beat[];
  sources?: Source[];
  flags?: Flag[];
  voice?: VoiceCheck | null;
  skipped?: string[];
  locked?: boolean;
}

const SAVE_AFTER_MS = 1500;

const VERDICT_CLASS: Record<string, string> = {
  supported: "good",
  contradicted: "bad",
  unsupported: "warn",
  unverifiable: "muted",
  "sounds off": "voice",
};

// "about m:ss" of a runtime in seconds, rounded to whole seconds.
export function runtimeText(seconds: number): string {
  const whole = Math.round(seconds || 0);
  return `about ${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

export function textRows(text: string): number {
  return Math.max(2, Math.ceil((text || "").length / 95));
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

interface ScriptReviewProps {
  script: ScriptView;
  busy: boolean;
  onSave: (beats: Beat[]) => void;
  onLock: (locked: boolean) => void;
  onFactCheck: () => void;
  onRewrite: (beatIds: string[], mode: string, instruction: string) => void;
  onVoiceCheck: () => void;
  onVoiceFix: (beatIds?: string[]) => void;
  onReplace: () => void;
  onNext: () => void;
}

export function ScriptReview(props: ScriptReviewProps) {
  const { script, busy } = props;
  const [beats, setBeats] = useState<Beat[]>(script.beats);
  const [selected, setSelected] = useState<string[]>([]);
  const edited = useRef(new Set<string>());
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const latest = useRef({ beats, script, onSave: props.onSave });
  latest.current = { beats, script, onSave: props.onSave };

  const save = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    edited.current.clear();
    const { beats: local, script: shown, onSave } = latest.current;
    if (JSON.stringify(local) !== JSON.stringify(shown.beats)) onSave(local);
  };

  // A new script view replaces the lines, except those still being edited here.
  useEffect(() => {
    setBeats((local) =>
      script.beats.map((b) => {
        if (!edited.current.has(b.id)) return b;
        const mine = local.find((l) => l.id === b.id);
        return mine ? { ...b, text: mine.text, visual: mine.visual } : b;
      }),
    );
    setSelected((ids) => ids.filter((id) => script.beats.some((b) => b.id === id)));
  }, [script]);

  // Pending edits are saved when the review closes.
  useEffect(
    () => () => {
      if (edited.current.size) save();
    },
    [],
  );

  const edit = (id: string, change: Partial<Beat>) => {
    setBeats((list) => list.map((b) => (b.id === id ? { ...b, ...change } : b)));
    edited.current.add(id);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      if (latest.current.beats.every((b) => b.text.trim())) save();
    }, SAVE_AFTER_MS);
  };

  const locked = !!script.locked;
  const flags = script.flags || [];
  const sources = script.sources || [];
  const claims = flags.filter((f) => f.type !== "style" && f.verdict !== "supported").length;
  const factChecked = flags.some((f) => f.type !== "style");
  const styleFlags = flags.filter((f) => f.type === "style");
  const voice = script.voice && typeof script.voice.score === "number" ? script.voice : null;
  const wikipediaOnly = sources.length > 0 && sources.every((s) => s.provider === "wikipedia");
  const sourceById = new Map(sources.map((s) => [s.id, s]));
  const toggle = (id: string) => setSelected((ids) => (ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id]));

  async function custom() {
    const instruction = await askText("How should this passage change?", "", "OK");
    if (instruction) props.onRewrite(selected, "custom", instruction);
  }

  return (
    <div className="script">
      <div className="card">
        <div className="row">
          <span>
            <b>{script.words ?? 0}</b> words
          </span>
          <span>{runtimeText(script.runtime ?? 0)}</span>
          <span>
            <b>{beats.length}</b> beats
          </span>
          {sources.length > 0 && (
            <span>
              <b>{sources.length}</b> sources
            </span>
          )}
          {factChecked &&
            (claims > 0 ? <span className="warn">{claims} claims to check</span> : <span className="good">All claims supported</span>)}
          {voice && (
            <span
              className={voice.score! >= 8 ? "good" : voice.score! >= 5 ? "warn" : "bad"}
              title={`Checked against the ${voice.channel} channel brain`}
            >
              Sounds like {voice.channel}: {voice.score}/10
            </span>
          )}
          {!locked && (
            <>
              <button className="ghost" disabled={busy} onClick={props.onFactCheck}>
                Fact-check
              </button>
              <button
                className="ghost"
                disabled={busy}
                title="Check it against the channel brain: how your channel's own videos sound"
                onClick={props.onVoiceCheck}
              >
                {voice ? "Check voice again" : "Sounds like you?"}
              </button>
              <button
                className="ghost"
                onClick={async () => {
                  if (await askConfirm("Replace this script? It will be cleared.", "Start over")) props.onReplace();
                }}
              >
                Start over
              </button>
            </>
          )}
          {locked ? (
            <>
              <span className="good">✓ Approved</span>
              <button className="ghost" onClick={() => props.onLock(false)}>
                Unlock to edit
              </button>
              <button onClick={props.onNext}>Next: build →</button>
            </>
          ) : (
            <button
              disabled={busy}
              onClick={() => {
                save();
                props.onLock(true);
              }}
            >
              Approve script
            </button>
          )}
        </div>
      </div>
      {!locked && (
        <p className="muted small">
          Fact-check uses the script writer AI you chose in Settings, against the research sources (or its own knowledge when
          there are none, marked as such). AI makes mistakes: double-check anything important before you publish.
          <br />
          <br />
          Tip: Perplexity (Settings → Fact finding) is one of the best for fact-checking, with a cited source for each claim.
          Recommended, not required.
        </p>
      )}
      {(script.skipped || []).length > 0 && (
        <p className="small">
          <b>Not read aloud:</b> {(script.skipped || []).join(", ")}.{" "}
          <span className="muted">If any of these should be spoken, type the words into the line without brackets.</span>
        </p>
      )}
      {!locked && wikipediaOnly && (
        <p className="small">
          <b>This script was researched from Wikipedia only.</b> For research across the whole web, open Settings → Fact
          finding and add Tavily (free) or Perplexity, or switch on Claude or ChatGPT web search.
        </p>
      )}
      {voice && (
        <div className="card voicecheck">
          <p>{voice.summary}</p>
          {(voice.metrics || []).map((m) => (
            <p key={m.key} className="small" title={`Your channel: ${m.channel}`}>
              <span className={m.ok ? "good" : "warn"}>{m.ok ? "✓" : "•"}</span> {m.label}: <b>{m.script}</b>{" "}
              <span className="muted">(yours {m.channel})</span>
            </p>
          ))}
          {!locked && styleFlags.length > 0 && (
            <>
              <button disabled={busy} onClick={() => props.onVoiceFix()}>
                Fix {plural(styleFlags.length, "line", "lines")} in your voice
              </button>
              <p className="muted small">Rewrites only the flagged lines, keeps every fact, then checks again.</p>
            </>
          )}
        </div>
      )}
      {!locked && selected.length > 0 && (
        <div className="card row">
          <span>{selected.length} selected</span>
          {(["rewrite", "shorten", "expand"] as const).map((mode) => (
            <button key={mode} className="ghost" disabled={busy} onClick={() => props.onRewrite(selected, mode, "")}>
              {mode[0].toUpperCase() + mode.slice(1)}
            </button>
          ))}
          <button className="ghost" disabled={busy} onClick={custom}>
            Custom…
          </button>
          <button className="ghost" onClick={() => setSelected([])}>
            Clear
          </button>
        </div>
      )}
      {beats.map((beat, i) => {
        const heading = beat.section && (i === 0 || beats[i - 1].section !== beat.section) ? beat.section : "";
        const on = selected.includes(beat.id);
        return (
          <div key={beat.id}>
            {heading && <h2>{heading}</h2>}
            <div className={`beat${on ? " on" : ""}`}>
              {!locked && <input type="checkbox" aria-label="Select line" checked={on} onChange={() => toggle(beat.id)} />}
              <textarea
                aria-label="Line"
                rows={textRows(beat.text)}
                readOnly={locked}
                value={beat.text}
                onChange={(e) => edit(beat.id, { text: e.target.value })}
                onBlur={() => edited.current.size && save()}
              />
              <div className="row small">
                <span className="muted">{(beat.est_seconds ?? 0).toFixed(1)}s</span>
                <input
                  aria-label="Visual"
                  placeholder="Visual (optional): what should be on screen"
                  readOnly={locked}
                  value={beat.visual || ""}
                  onChange={(e) => edit(beat.id, { visual: e.target.value })}
                  onBlur={() => edited.current.size && save()}
                />
                {(beat.citations || []).map((id) => {
                  const source = sourceById.get(id);
                  return (
                    <a key={id} className="tag" href={source?.url} target="_blank" rel="noreferrer" title={source?.title}>
                      {id}
                    </a>
                  );
                })}
              </div>
              {flags
                .filter((f) => f.beat_id === beat.id)
                .map((f, k) => (
                  <p key={k} className={`flag small ${VERDICT_CLASS[f.verdict] || ""}`}>
                    <b>{f.verdict}</b> · {f.claim}
                    {f.note && <span className="muted"> — {f.note}</span>}
                    {f.type === "style" && !locked && (
                      <button className="ghost small-btn" disabled={busy} onClick={() => props.onVoiceFix([beat.id])}>
                        Fix
                      </button>
                    )}
                  </p>
                ))}
            </div>
          </div>
        );
      })}
    </div>
  );
}
