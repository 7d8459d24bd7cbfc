// "Step 2 · Video settings" and "Step 3 · Build my video": how the next build looks and where its
// footage may come from, kept as the project's draft while the customer changes it; then the
// narration, the estimate and the build button.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { engineCall } from "../lib/engine";
import { errorText, type JobView } from "../lib/helpers";
import { followJob } from "../lib/jobs";
import {
  allow,
  allowedLinks,
  captionsFor,
  draftOf,
  money,
  minutesSeconds,
  pageRows,
  pageSummary,
  pastedLinks,
  raisedLimits,
  shortLabel,
  startOptions,
  type Estimate,
  type LinkChoice,
  type Options,
  type PageResult,
  type PageRow,
} from "./buildOptions";

const DRAFT_AFTER_MS = 600;
const ESTIMATE_AFTER_MS = 250;
const CHECKED_PAGES = 20;

export interface VoiceInfo {
  service?: { id: string; name: string; field: string; live?: boolean; options?: { value: string; label: string }[] } | null;
  voice?: string;
  default?: string;
  from_kit?: boolean;
}

export interface OwnVoice {
  name: string;
  duration: number;
  lines: number;
  missing?: string[];
  different?: string[];
}

export interface BuildView {
  dir: string;
  updated?: number;
  video?: string;
  build_options?: Record<string, unknown> | null;
  build_draft?: Record<string, unknown> | null;
  picks?: { gap?: boolean; low_confidence?: boolean }[];
  voice?: VoiceInfo | null;
  own_voice?: OwnVoice | null;
  script?: { locked?: boolean; sources?: { url?: string; title?: string }[] } | null;
}

interface Choice {
  label: string;
  value: string | number;
}

function Select({ label, value, choices, onChange, title }: { label: string; value: string | number; choices: Choice[]; onChange: (v: string) => void; title?: string }) {
  return (
    <label className="flabel" title={title}>
      {label}
      <select aria-label={label} value={String(value)} onChange={(e) => onChange(e.target.value)}>
        {choices.map((c) => (
          <option key={String(c.value)} value={String(c.value)}>
            {c.label}
          </option>
        ))}
      </select>
    </label>
  );
}

function Switch({ label, checked, onChange, title }: { label: string; checked: boolean; onChange: (on: boolean) => void; title?: string }) {
  return (
    <label className="toggle" title={title}>
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

export function PageLinks({ rows, allowed, onAllow, results }: { rows: PageRow[]; allowed: Set<string>; onAllow: (url: string, on: boolean) => void; results: Record<string, PageResult> }) {
  return (
    <div className="page-sources">
      {rows.map((r) => {
        const result = results[r.url];
        const summary = result ? pageSummary(result) : null;
        return (
          <div key={r.url} className="row small">
            <Switch
              label=" Allow"
              title="Allow: this page's photos and videos may be used in this video, at your own risk"
              checked={allowed.has(r.url)}
              onChange={(on) => onAllow(r.url, on)}
            />
            <code title={r.url}>{shortLabel(r.url, r.label)}</code>
            {r.from === "research" && <span className="tag">research</span>}
            {summary && (
              <span className={summary.warn ? "warn" : undefined}>
                {summary.text}
                {summary.embeds && <span className="muted">{summary.embeds}</span>}
              </span>
            )}
          </div>
        );
      })}
    </div>
  );
}

export function NarratorPicker({ view, busy, onVoice }: { view: BuildView; busy: boolean; onVoice: (voice: string) => void }) {
  const service = view.voice?.service;
  const [fetched, setFetched] = useState<{ value: string; label: string }[]>([]);
  const [loading, setLoading] = useState(false);
  const ask = () => {
    if (!service?.live) return;
    setLoading(true);
    engineCall<{ choices: { value: string; label: string }[] }>("POST", "/providers/choices", { id: service.id, field: service.field, config: {} })
      .then((a) => setFetched(a.choices || []))
      .catch(() => setFetched([]))
      .finally(() => setLoading(false));
  };
  useEffect(ask, [service?.id]);
  if (!view.voice || !service) return null;
  const options = fetched.length ? fetched : service.options || [];
  const chosen = view.voice.voice || "";
  const def = view.voice.default || "";
  const defLabel = def ? `${options.find((o) => o.value === def)?.label || def}${view.voice.from_kit ? " (channel voice)" : " (from Settings)"}` : "Default";
  return (
    <label className="flabel">
      Narrator · {service.name}
      <span className="row">
        <select aria-label="Narrator" disabled={busy} value={chosen} onChange={(e) => onVoice(e.target.value)}>
          <option value="">{defLabel}</option>
          {chosen && !options.some((o) => o.value === chosen) && <option value={chosen}>{chosen}</option>}
          {options
            .filter((o) => o.value !== def)
            .map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
        </select>
        {service.live && (
          <button className="ghost" disabled={loading} onClick={ask}>
            {loading ? "Loading…" : "Refresh"}
          </button>
        )}
      </span>
    </label>
  );
}

export function BuildEstimate({ dir, options, version }: { dir: string; options: Options; version?: number }) {
  const [estimate, setEstimate] = useState<Estimate | null>(null);
  const [open, setOpen] = useState(false);
  const [retry, setRetry] = useState(0);
  const asked = useRef(0);
  const key = JSON.stringify(options);
  useEffect(() => {
    const n = ++asked.current;
    const timer = setTimeout(() => {
      engineCall<Estimate>("POST", "/project/estimate", { dir, options })
        .then((e) => n === asked.current && setEstimate(e))
        .catch(() => n === asked.current && setEstimate(null));
    }, ESTIMATE_AFTER_MS);
    return () => clearTimeout(timer);
  }, [dir, key, version, retry]);
  if (!estimate) return null;
  const raise = async () => {
    try {
      await engineCall("PUT", "/spending/settings", raisedLimits(estimate));
    } catch {
      // The estimate asked again still shows the limit.
    }
    setRetry((r) => r + 1);
  };
  const parts = estimate.parts || [];
  return (
    <div className="estimate">
      <p className="small">
        {estimate.high > 0 ? (
          <>
            Estimated cost: about {money(estimate.low)}–{money(estimate.high)}{" "}
            <span className="muted">
              · estimate only
              {estimate.stop_before_render && " · all of it for planning; rendering later adds nothing"}
            </span>
          </>
        ) : (
          <span className="muted">Estimated cost: nothing to pay with the services chosen in Settings</span>
        )}
        {parts.length > 0 && (
          <button className="linkish small" onClick={() => setOpen((o) => !o)}>
            {open ? "Hide breakdown" : "Breakdown"}
          </button>
        )}
        <span className="muted"> · about {money(estimate.month)} spent this month (estimated)</span>
      </p>
      {open && (
        <>
          <table className="table">
            <tbody>
              {parts.map((p) => (
                <tr key={p.id}>
                  <td>{p.label}</td>
                  <td>{p.high > 0 ? `${money(p.low)}–${money(p.high)}` : "$0.00"}</td>
                  <td className="muted">{p.note}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <p className="muted small">
            From your script's length, the services chosen in Settings and their list prices, minus what this build reuses. Each
            provider bills you directly; its own dashboard is the real figure.
          </p>
        </>
      )}
      {estimate.over_cap && (
        <p className="warn small">
          {estimate.over_cap} <button onClick={raise}>Raise the limit</button>
        </p>
      )}
    </div>
  );
}

interface NarrationProps {
  view: BuildView;
  busy: boolean;
  chosen: boolean;
  setChosen: (on: boolean) => void;
  onFile: (path: string) => void;
  onClear: () => void;
  onVoice: (voice: string) => void;
}

export function NarrationChoice({ view, busy, chosen, setChosen, onFile, onClear, onVoice }: NarrationProps) {
  const own = view.own_voice || null;
  const mine = !!own || chosen;
  const [error, setError] = useState("");
  const choose = async () => {
    setError("");
    try {
      const answer = await engineCall<{ path: string | null }>("POST", "/pick/file", { kind: "audio", prompt: "Choose your recording of this script" });
      if (answer.path) onFile(answer.path);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const missing = own?.missing || [];
  const different = own?.different || [];
  return (
    <div>
      <div className="row">
        <label className="flabel">
          Voice
          <select
            aria-label="Voice"
            disabled={busy}
            value={mine ? "mine" : "service"}
            onChange={(e) => {
              if (e.target.value === "mine") setChosen(true);
              else {
                setChosen(false);
                if (own) onClear();
              }
            }}
          >
            <option value="service">The narrator voice</option>
            <option value="mine">My own recording</option>
          </select>
        </label>
        {mine ? (
          <>
            <button className="ghost" disabled={busy} onClick={choose}>
              {own ? "Choose another file" : "Choose file"}
            </button>
            {own && (
              <span className="muted small">
                {own.name} ({minutesSeconds(own.duration)})
              </span>
            )}
          </>
        ) : (
          <NarratorPicker view={view} busy={busy} onVoice={onVoice} />
        )}
      </div>
      {mine && !own && (
        <p className="muted small">
          Read the approved script aloud, from start to finish, and save it as one MP3, WAV or M4A file. Pictures and captions are
          timed to your voice, and there's no voice cost.
        </p>
      )}
      {error && <p className="bad">{error}</p>}
      {own && missing.length > 0 && (
        <div className="bad small">
          {missing.length} of {own.lines} lines {missing.length === 1 ? "isn't" : "aren't"} in this recording. Record the whole
          script again, or change the script to match, before building:
          <ul>
            {missing.slice(0, 8).map((t, i) => (
              <li key={i}>{t}</li>
            ))}
          </ul>
        </div>
      )}
      {own && different.length > 0 && (
        <div className="warn small">
          {different.length === 1 ? "This line is" : "These lines are"} worded differently in your recording. Captions use the
          script's words:
          <ul>
            {different.slice(0, 8).map((t, i) => (
              <li key={i}>{t}</li>
            ))}
          </ul>
        </div>
      )}
      {own && own.lines > 0 && !missing.length && !different.length && (
        <p className="good">All {own.lines} lines of the script are in your recording.</p>
      )}
    </div>
  );
}

interface VideoSettingsProps {
  view: BuildView;
  busy: boolean;
  onBuild: (options: Options) => void;
  onApprove: () => void;
  onOwnFile: (path: string) => void;
  onOwnClear: () => void;
  onVoice: (voice: string) => void;
  subjects?: ReactNode;
}

export function VideoSettings({ view, busy, onBuild, onApprove, onOwnFile, onOwnClear, onVoice, subjects }: VideoSettingsProps) {
  const start = useMemo(() => startOptions(view), [view.dir]);
  const sources = view.script?.sources || [];
  const researchUrls = pageRows([], sources).map((r) => r.url);
  const [o, setO] = useState<Options>(start.options);
  const [captionsChosen, setCaptionsChosen] = useState(start.captionsChosen);
  const [pasteText, setPasteText] = useState(() => start.options.page_links.filter((u) => !researchUrls.includes(u)).join("\n"));
  const [choice, setChoice] = useState<LinkChoice>(() => ({
    excluded: [],
    allowedResearch: start.options.page_links.filter((u) => researchUrls.includes(u)),
    allResearch: !!(view.build_draft?.research_pages ?? view.build_options?.research_pages ?? false),
  }));
  const [ownChosen, setOwnChosen] = useState(false);
  const [results, setResults] = useState<Record<string, PageResult>>({});
  const [checkJob, setCheckJob] = useState<string | null>(null);
  const [checkError, setCheckError] = useState("");
  const changed = useRef(false);

  const pasted = pastedLinks(pasteText);
  const rows = pageRows(pasted, sources);
  const links = allowedLinks(rows, choice);
  const options: Options = { ...o, page_links: links, research_pages: false };
  const draft = JSON.stringify(draftOf(options, captionsChosen));

  useEffect(() => {
    if (!changed.current) return;
    const timer = setTimeout(() => {
      engineCall("PUT", "/project/build-draft", { dir: view.dir, options: JSON.parse(draft) }).catch(() => {});
    }, DRAFT_AFTER_MS);
    return () => clearTimeout(timer);
  }, [draft, view.dir]);

  const set = (change: Partial<Options>) => {
    changed.current = true;
    setO((current) => {
      const next = { ...current, ...change };
      if (change.aspect !== undefined && !captionsChosen) next.captions = captionsFor(change.aspect);
      return next;
    });
  };
  const setChoiceChanged = (next: LinkChoice) => {
    changed.current = true;
    setChoice(next);
  };

  followJob(checkJob, (end: JobView) => {
    setCheckJob(null);
    if (end.status === "failed") {
      setCheckError(end.error || "Couldn't read the pages");
      return;
    }
    const pages = ((end.result as { pages?: PageResult[] } | null)?.pages || []) as PageResult[];
    setResults((r) => ({ ...r, ...Object.fromEntries(pages.map((p) => [p.page, p])) }));
  });
  const checkPages = async () => {
    setCheckError("");
    try {
      const job = await engineCall<JobView>("POST", "/library/scan-pages", { urls: rows.slice(0, CHECKED_PAGES).map((r) => r.url) });
      setCheckJob(job.id);
    } catch (e) {
      setCheckError(errorText(e));
    }
  };

  const picks = view.picks || [];
  const gaps = picks.filter((p) => p.gap).length;
  const weak = picks.filter((p) => p.low_confidence).length;
  const waiting = ownChosen && !view.own_voice;
  const loose = o.accuracy === "loose";
  const locked = !!view.script?.locked;
  const anyAllowed = links.length > 0 || o.source_pages;
  const beats = (n: number) => `${n} ${n === 1 ? "beat" : "beats"}`;

  return (
    <div className="card build-opts">
      <h2>Step 2 · Video settings</h2>
      <p className="muted">Pick how the video should look. The Build button is at the bottom, once you're happy.</p>
      <div className="row">
        <Select
          label="Shape"
          value={o.aspect}
          onChange={(v) => set({ aspect: v })}
          choices={[
            { label: "16:9 (widescreen)", value: "16:9" },
            { label: "9:16 (Shorts, Reels, TikTok)", value: "9:16" },
            { label: "1:1 (feed posts)", value: "1:1" },
          ]}
        />
        <Select
          label="Quality"
          value={o.height}
          onChange={(v) => set({ height: Number(v) })}
          choices={[
            { label: "720p", value: 720 },
            { label: "1080p", value: 1080 },
            { label: "4K", value: 2160 },
          ]}
        />
        <Select
          label="Encoding"
          value={o.encode}
          onChange={(v) => set({ encode: v })}
          choices={[
            { label: "Best quality", value: "best" },
            { label: "Fast (hardware)", value: "fast" },
          ]}
        />
        <Switch
          label=" Captions on the video"
          checked={o.captions}
          onChange={(on) => {
            setCaptionsChosen(true);
            set({ captions: on });
          }}
        />
        {!o.captions && <span className="muted small">A caption file (.srt) is still saved for uploading.</span>}
        <Switch
          label=" On-screen text, arrows and callouts (beta)"
          title="Beta: your AI model art-directs the picture track (look, text, numbers, receipts, footage) shot by shot, checked before render. Uses more AI calls."
          checked={o.graphics}
          onChange={(on) => set({ graphics: on })}
        />
        {o.graphics && (
          <Select
            label="How much text on screen"
            title="Dates, names, places, numbers and short quotes typed or drawn over the picture"
            value={o.text_amount}
            onChange={(v) => set({ text_amount: v })}
            choices={[
              { label: "Some (about one shot in four)", value: "some" },
              { label: "Lots (about every other shot)", value: "lots" },
              { label: "As much as possible", value: "max" },
            ]}
          />
        )}
        <Switch
          label=" Background music"
          title="Uses the Music services in Settings, in order (your folder, the built-in library, ElevenLabs Music). Music sits on its own track, so a claimed track can be swapped. Off: voice-only."
          checked={o.music_auto}
          onChange={(on) => set({ music_auto: on })}
        />
        <Select
          label="Sound effects"
          title="Whooshes on section changes, swipes onto full-screen cards, pops when text appears; always under the voice. Kestrio makes these sounds itself, so there's nothing to license."
          value={o.sound_effects}
          onChange={(v) => set({ sound_effects: v })}
          choices={[
            { label: "Auto (the channel's, else suited to the niche)", value: "auto" },
            { label: "Off", value: "off" },
            { label: "Subtle", value: "subtle" },
            { label: "Normal", value: "normal" },
          ]}
        />
        {picks.length > 0 && (
          <Switch
            label=" Search footage again"
            title="Rebuilds keep last build's footage (and your swaps) unless a beat's words changed"
            checked={o.refind}
            onChange={(on) => set({ refind: on })}
          />
        )}
      </div>
      <div className="row">
        <Select
          label="How exact must the footage be?"
          value={o.accuracy}
          onChange={(v) => set({ accuracy: v })}
          choices={[
            { label: "Exact only: the precise thing named", value: "strict" },
            { label: "Exact or very close (recommended)", value: "standard" },
            { label: "Any good match (fastest, least exact)", value: "loose" },
          ]}
        />
        {!loose && (
          <Switch
            label=" If nothing matches, show a text slide (not a black screen)"
            title="When no footage of the right thing is found, show a plain slide with its name and a fact from your script"
            checked={o.spec_cards}
            onChange={(on) => set({ spec_cards: on })}
          />
        )}
        <Switch
          label=" Prefer moving video over photos"
          title="Moving footage wins over a photo that matches about as well"
          checked={o.prefer_video}
          onChange={(on) => set({ prefer_video: on })}
        />
        <Switch label=" Use my own clips first" checked={o.prefer_my_clips} onChange={(on) => set({ prefer_my_clips: on })} />
        <Switch
          label=" Only use my own clips"
          title="Search your library (your own clips and pictures) only; anything with no match is flagged for you to fill"
          checked={o.only_my_clips}
          onChange={(on) => set({ only_my_clips: on })}
        />
      </div>
      <label className="flabel">
        Pages to use for this video (optional, one link per line)
        <textarea
          rows={Math.min(6, Math.max(2, pasted.length + 1))}
          placeholder={"https://…\nhttps://…"}
          value={pasteText}
          onChange={(e) => {
            changed.current = true;
            setPasteText(e.target.value);
          }}
        />
      </label>
      <p className="muted small">
        Photos and clips on these pages are tried first, for this video only. If your AI can look at pictures, it checks each one
        fits its line.
      </p>
      <Switch
        label=" Allow photos and videos from all the research sites"
        title="The sites research read for this script. Only pictures that fit a line are used."
        checked={choice.allResearch}
        onChange={(on) => setChoiceChanged({ ...choice, allResearch: on, allowedResearch: [] })}
      />
      {rows.length > 0 && (
        <div>
          <div className="row">
            <span className="flabel">Photos and videos from these pages</span>
            <button className="ghost small-btn" disabled={!!checkJob} onClick={checkPages}>
              {checkJob ? "Checking the pages…" : Object.keys(results).length ? "Check again" : "Check what these pages have"}
            </button>
          </div>
          <PageLinks rows={rows} allowed={new Set(links)} onAllow={(url, on) => setChoiceChanged(allow(rows, choice, url, on))} results={results} />
          {checkError && <p className="bad">{checkError}</p>}
        </div>
      )}
      <Switch
        label=" Show the source pages being quoted (scrolls to the line and highlights it)"
        title="Where a line quotes a page research read, the video shows that page in a browser window, scrolls to the sentence and highlights it as it's said. At most about one line in three."
        checked={o.source_pages}
        onChange={(on) => set({ source_pages: on })}
      />
      <p className="warn small">
        Pictures and clips from websites may be copyrighted. Get permission to use them, or use them at your own risk.
        {anyAllowed && " By allowing them you accept this. The pages used are listed next to the finished video."}
      </p>
      {!loose && (
        <>
          <p className="muted small">
            Your AI checks every shot really shows what the line is about. Where nothing right is found you get{" "}
            {o.spec_cards ? "a text slide" : "a black screen"}, marked so you can fill it later; nothing random fills in.
          </p>
          {subjects}
        </>
      )}

      <h2>Step 3 · Build my video</h2>
      <NarrationChoice
        view={view}
        busy={busy}
        chosen={ownChosen}
        setChosen={setOwnChosen}
        onFile={onOwnFile}
        onClear={onOwnClear}
        onVoice={onVoice}
      />
      {waiting ? (
        <p className="warn small">
          Choose your recording first (Choose file, above). Then Build my video times the captions to it, finds the footage for
          every line and {o.stop_before_render ? "plans every shot." : "makes the video."}
        </p>
      ) : (
        <p className="muted small">
          {view.own_voice ? "Uses your recording" : "Records the voice"}, times the captions, finds the footage for every line, then
          {o.stop_before_render ? " plans every shot and stops, so you can look before the video is made." : " makes the video."}
          {!view.own_voice && " Changing one line later only redoes that line."}
        </p>
      )}
      <Switch
        label=" Stop before rendering — plan every shot, then let me look before the video is made"
        title="Everything a build does except the render: the timeline, the shot list and the on-screen text are saved. Edit them, then click Render my video. Rendering has no AI cost."
        checked={o.stop_before_render}
        onChange={(on) => set({ stop_before_render: on })}
      />
      <BuildEstimate dir={view.dir} options={options} version={view.updated} />
      {locked ? (
        <button
          disabled={busy || waiting}
          title={waiting ? "Choose your recording first, or set Voice back to The narrator voice" : undefined}
          onClick={() => onBuild(options)}
        >
          {view.video ? "Rebuild my video" : "Build my video"}
        </button>
      ) : (
        <p className="warn">
          Approve the script first. <button onClick={onApprove}>Approve script</button>
        </p>
      )}
      {gaps > 0 && <p className="bad">{beats(gaps)} had no verified footage last build (red in the Video step's Gaps list).</p>}
      {weak > 0 && <p className="warn">{beats(weak)} had weak footage matches last build.</p>}
    </div>
  );
}
