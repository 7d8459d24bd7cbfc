// The script writer of a project without a script: write from a topic (with or without picking an
// angle first), paste or import the customer's own script, or improve a rough draft; and the
// "Suggested changes" panel for an improved draft that waits for a decision.
import { useEffect, useRef, useState } from "react";

export type Preset = readonly [label: string, value: string];

export const TONE_PRESETS: readonly Preset[] = [
  ["Let Kestrio choose", ""],
  ["Calm and informative", "calm, clear and informative, like a good documentary"],
  ["Dramatic and suspenseful", "dramatic and suspenseful: tension, vivid scenes, cliffhangers between sections"],
  ["Energetic and upbeat", "energetic and upbeat: fast, punchy, positive"],
  ["Warm and friendly", "warm and friendly, like a knowledgeable friend talking to you"],
  ["Casual and conversational", "casual and conversational, plain everyday words"],
  ["Funny and playful", "funny and playful: light jokes and wit, never at the cost of the facts"],
  ["Serious and investigative", "serious and investigative: evidence first, measured, no hype"],
  ["Inspiring and motivational", "inspiring and motivational: build to a payoff the viewer can act on"],
  ["Nostalgic storytelling", "nostalgic storytelling: vivid period detail, told as a story"],
  ["Straight-to-the-point how-to", "straight to the point: practical steps, no filler or long intros"],
];

export const AUDIENCE_PRESETS: readonly Preset[] = [
  ["General viewers", ""],
  ["Complete beginners", "complete beginners: assume no prior knowledge and explain every term"],
  ["Hobbyists and enthusiasts", "hobbyists and enthusiasts who know the basics and want depth"],
  ["Experts and professionals", "experts and professionals: skip the basics, be precise and technical"],
  ["Kids and families", "kids and families: simple words, friendly, nothing scary or crude"],
  ["Teens and young adults", "teens and young adults: quick, relatable, no talking down"],
  ["Students", "students learning the subject: clear structure and memorable examples"],
  ["DIYers and homeowners", "DIYers and homeowners doing it themselves: practical, safety first"],
  ["Car and truck owners", "car and truck owners: practical, hands-on, plain mechanical terms"],
  ["Shoppers comparing products", "shoppers comparing products before buying: honest pros, cons and value"],
  ["Older adults", "older adults: clear, unhurried, no slang"],
];

export const STYLE_PRESETS: readonly Preset[] = [
  ["Let Kestrio choose", ""],
  ["Documentary narrator", "documentary narrator: clear chronology, scene-setting detail, measured authority"],
  ["Story with a main character", "told as a story through one or two real people: what they saw, decided and lost, scene by scene"],
  ["Investigation / mystery", "an investigation: pose the mystery early, lay out the evidence piece by piece, reveal the answer late"],
  ["Countdown / list", "a countdown list: numbered entries building to the most striking one last, each with its own mini-hook"],
  ["Explainer", "an explainer: one clear question, answered step by step with concrete examples and a plain-words summary"],
  ["Before and after", "before and after: what it was, the turning point, what it became, with the contrast made vivid"],
  ["Myth vs fact", "myth vs fact: state the popular belief, then show what the record actually says, claim by claim"],
];

export const HOOK_PRESETS: readonly Preset[] = [
  ["Let Kestrio choose (best of the seven)", ""],
  ["Broken Rule: someone beat the system", "Broken Rule"],
  ["Paradox: should have won, got buried", "Paradox"],
  ["Result First: one cold number", "Result First"],
  ["Hidden Name: the secret behind it", "Hidden Name"],
  ["Myth-Bust: that's not how it works", "Myth-Bust"],
  ["Scene Drop: date, place, action", "Scene Drop"],
  ["Question (use sparingly)", "Question"],
];

export interface Angle {
  title: string;
  angle: string;
  hook: string;
  why_different: string;
  story: string[];
  supported: boolean;
}

export interface SavedAngles {
  topic?: string;
  tone?: string;
  audience?: string;
  urls?: string[];
  points?: string[];
  structure?: string;
  hook?: string;
  links_only?: boolean;
  angles?: Angle[];
}

export interface WritingRequest {
  topic: string;
  minutes: number;
  tone: string;
  audience: string;
  urls: string[];
  points: string[];
  structure: string;
  hook: string;
  links_only: boolean;
  angle?: Angle;
}

export interface Candidate {
  changes?: string[];
  diff?: { op: string; before: string; after: string }[];
}

// A run of blanks and "-", "*", "•" or digits with "." or ")" that opens a list line.
const LIST_MARKER = /^\s*(?:[-*•]|\d+[.)])\s*/;
const LINK = /^https?:\/\//i;

export interface WriterFields {
  topic: string;
  minutes: number;
  tone: string;
  audience: string;
  points: string;
  links: string;
  structure: string;
  hook: string;
  linksOnly: boolean;
}

// What "Find angles" and the write buttons send: links are the lines that are web addresses, every
// other line of the links box joins the key points, each without its list marker.
export function writingRequest(f: WriterFields): WritingRequest {
  const lines = (text: string) => text.split("\n");
  const linkLines = lines(f.links);
  const urls = linkLines.map((l) => l.trim()).filter((l) => LINK.test(l));
  const points = [...lines(f.points), ...linkLines.filter((l) => !LINK.test(l.trim()))]
    .map((l) => l.replace(LIST_MARKER, "").trim())
    .filter((l) => l);
  return {
    topic: f.topic,
    minutes: f.minutes,
    tone: f.tone,
    audience: f.audience,
    urls,
    points,
    structure: f.structure,
    hook: f.hook,
    links_only: f.linksOnly,
  };
}

const sameTopic = (a: string, b: string | undefined) => a.trim().toLowerCase() === (b || "").trim().toLowerCase();

// The Base64 part of a data URL ("" when it has none).
export function dataOf(dataUrl: string): string {
  const comma = dataUrl.indexOf(",");
  return comma < 0 ? "" : dataUrl.slice(comma + 1);
}

interface PresetPickerProps {
  label: string;
  presets: readonly Preset[];
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
}

const OWN = "\u0000own";

export function PresetPicker({ label, presets, value, onChange, placeholder }: PresetPickerProps) {
  const isPreset = (v: string) => presets.some(([, p]) => p === v);
  const [own, setOwn] = useState(() => value !== "" && !isPreset(value));
  const box = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (own) box.current?.focus();
  }, [own]);
  return (
    <label className="flabel">
      {label}
      <select
        aria-label={label}
        value={own ? OWN : value}
        onChange={(e) => {
          if (e.target.value === OWN) {
            setOwn(true);
            if (isPreset(value)) onChange("");
          } else {
            setOwn(false);
            onChange(e.target.value);
          }
        }}
      >
        {presets.map(([name, v]) => (
          <option key={name} value={v}>
            {name}
          </option>
        ))}
        <option value={OWN}>Write my own…</option>
      </select>
      {own && <input ref={box} aria-label={`${label} in my own words`} placeholder={placeholder} value={value} onChange={(e) => onChange(e.target.value)} />}
    </label>
  );
}

export function AngleCard({ angle, busy, onWrite }: { angle: Angle; busy: boolean; onWrite: () => void }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="card">
      <p>
        <b>{angle.title}</b>{" "}
        {angle.supported === false && (
          <span className="tag" title="The writer researches this angle further before writing">
            needs research
          </span>
        )}
      </p>
      <p>{angle.angle}</p>
      <p>“{angle.hook}”</p>
      <p className="muted small">{angle.why_different}</p>
      {open && (
        <ol>
          {(angle.story || []).map((line, i) => (
            <li key={i}>{line}</li>
          ))}
        </ol>
      )}
      <div className="row">
        <button disabled={busy} onClick={onWrite}>
          Write this angle
        </button>
        <button className="ghost" onClick={() => setOpen((o) => !o)}>
          {open ? "Hide outline" : "Outline"}
        </button>
      </div>
    </div>
  );
}

export function SuggestedChanges({ candidate, onDecide }: { candidate: Candidate; onDecide: (accept: boolean) => void }) {
  return (
    <div className="card">
      <div className="card-head">
        <h2>Suggested changes</h2>
        <div className="row">
          <button className="ghost" onClick={() => onDecide(false)}>
            Discard
          </button>
          <button onClick={() => onDecide(true)}>Accept</button>
        </div>
      </div>
      <ul>
        {(candidate.changes || []).map((c, i) => (
          <li key={i}>{c}</li>
        ))}
      </ul>
      <div className="diff">
        {(candidate.diff || []).map((part, i) =>
          part.op === "equal" ? (
            <span key={i}>{part.before}</span>
          ) : (
            <span key={i} className="change">
              {part.before && <del>{part.before}</del>}
              {part.after && <ins>{part.after}</ins>}
            </span>
          ),
        )}
      </div>
    </div>
  );
}

interface ScriptWriterProps {
  busy: boolean;
  saved: SavedAngles | null;
  onGenerate: (request: WritingRequest) => void;
  onAngles: (request: WritingRequest) => void;
  onPaste: (text: string, title: string) => void;
  onUpload: (name: string, data: string) => void;
  onImprove: (draft: string) => void;
}

type Tab = "topic" | "paste" | "improve";

export function ScriptWriter({ busy, saved, onGenerate, onAngles, onPaste, onUpload, onImprove }: ScriptWriterProps) {
  const [tab, setTab] = useState<Tab>("topic");
  const [topic, setTopic] = useState(saved?.topic || "");
  const [minutes, setMinutes] = useState(8);
  const [tone, setTone] = useState(saved?.tone || "");
  const [audience, setAudience] = useState(saved?.audience || "");
  const [points, setPoints] = useState((saved?.points || []).join("\n"));
  const [links, setLinks] = useState((saved?.urls || []).join("\n"));
  const [structure, setStructure] = useState(saved?.structure || "");
  const [hook, setHook] = useState(saved?.hook || "");
  const [linksOnly, setLinksOnly] = useState(!!saved?.links_only);
  const [title, setTitle] = useState("");
  const [draft, setDraft] = useState("");
  const seen = useRef(saved);

  // New angles (a finished angles job) bring their request back into the form; the links, the
  // links-only switch and the length keep what was typed.
  useEffect(() => {
    if (seen.current === saved) return;
    seen.current = saved;
    if (!saved) return;
    setTopic(saved.topic || "");
    setTone(saved.tone || "");
    setAudience(saved.audience || "");
    setPoints((saved.points || []).join("\n"));
    setStructure(saved.structure || "");
    setHook(saved.hook || "");
  }, [saved]);

  const request = () => writingRequest({ topic, minutes, tone, audience, points, links, structure, hook, linksOnly });
  const same = !!saved && sameTopic(topic, saved.topic);
  const blankTopic = !topic.trim();

  const readFile = (file: File) => {
    const reader = new FileReader();
    reader.onload = () => onUpload(file.name, dataOf(String(reader.result || "")));
    reader.readAsDataURL(file);
  };

  const tabs: [Tab, string][] = [
    ["topic", "Write from a topic"],
    ["paste", "Paste or import my script"],
    ["improve", "Improve my draft"],
  ];
  return (
    <div className="card">
      <div className="tabs" role="tablist">
        {tabs.map(([id, label]) => (
          <button key={id} role="tab" aria-selected={tab === id} className={tab === id ? "on" : undefined} onClick={() => setTab(id)}>
            {label}
          </button>
        ))}
      </div>
      {tab === "topic" && (
        <div>
          <label className="flabel">
            Topic
            <input placeholder="How the Apollo 13 crew survived" value={topic} onChange={(e) => setTopic(e.target.value)} />
          </label>
          <div className="row">
            <label className="flabel">
              Minutes
              <input
                type="number"
                min={0.5}
                max={60}
                step={0.5}
                value={minutes}
                onChange={(e) => setMinutes(Number(e.target.value))}
              />
            </label>
            <PresetPicker label="Tone" presets={TONE_PRESETS} value={tone} onChange={setTone} placeholder="tense, vivid, grounded" />
            <PresetPicker
              label="Audience"
              presets={AUDIENCE_PRESETS}
              value={audience}
              onChange={setAudience}
              placeholder="first-time truck owners"
            />
          </div>
          <label className="flabel">
            Key points (optional, one per line)
            <textarea
              rows={4}
              placeholder={
                "What the video must cover, in order. For example:\nGalveston was the richest city in Texas\n" +
                "The Weather Bureau ignored Cuba's warning\nThey raised the whole city on stilts"
              }
              value={points}
              onChange={(e) => setPoints(e.target.value)}
            />
          </label>
          <div className="row">
            <PresetPicker
              label="Script style"
              presets={STYLE_PRESETS}
              value={structure}
              onChange={setStructure}
              placeholder="told through the eyes of one survivor"
            />
            <PresetPicker label="Hook" presets={HOOK_PRESETS} value={hook} onChange={setHook} placeholder="open on the sound of the wind" />
          </div>
          <label className="flabel">
            Extra source links (optional, one per line)
            <textarea rows={3} value={links} onChange={(e) => setLinks(e.target.value)} />
          </label>
          <label
            className="toggle"
            title="Research reads only these pages: no encyclopedia, no web search. Good for very recent or disputed topics. The script states only what your pages say."
          >
            <input type="checkbox" checked={linksOnly} onChange={(e) => setLinksOnly(e.target.checked)} /> Use only my links
          </label>
          {linksOnly && (
            <p className="muted small">
              The script will only say what your pages say, so include pages from more than one side if you want it balanced.
            </p>
          )}
          <p className="muted small">
            Researches the topic and offers different angles to tell it from, steering clear of what this channel has already
            done. Pick one and it writes a cited script at your length.
          </p>
          <div className="row">
            <button disabled={busy || blankTopic} onClick={() => onAngles(request())}>
              {same ? "Find new angles" : "Find angles"}
            </button>
            <button className="ghost" disabled={busy || blankTopic} onClick={() => onGenerate(request())}>
              Skip angles, just write
            </button>
          </div>
          {same && (
            <div className="angles">
              {(saved?.angles || []).map((a, i) => (
                <AngleCard key={i} angle={a} busy={busy} onWrite={() => onGenerate({ ...request(), angle: a })} />
              ))}
            </div>
          )}
        </div>
      )}
      {tab === "paste" && (
        <div>
          <p className="muted small">
            Your wording is kept exactly. Use # for section headings, [VISUAL: …] to force a shot, [PAUSE], [short pause] or
            [long pause] for a pause. Other notes in [square brackets] aren't read aloud.
          </p>
          <label className="flabel">
            Title
            <input value={title} onChange={(e) => setTitle(e.target.value)} />
          </label>
          <textarea rows={14} aria-label="Script" placeholder="Paste your script…" value={draft} onChange={(e) => setDraft(e.target.value)} />
          <div className="row">
            <button disabled={!draft.trim()} onClick={() => onPaste(draft, title)}>
              Use this script
            </button>
            <label className="flabel">
              or import a file (.txt .md .docx .html)
              <input
                type="file"
                accept=".txt,.md,.markdown,.docx,.html,.htm"
                onChange={(e) => {
                  const file = e.target.files?.[0];
                  if (file) readFile(file);
                  e.target.value = "";
                }}
              />
            </label>
          </div>
        </div>
      )}
      {tab === "improve" && (
        <div>
          <p className="muted small">Paste a rough script or outline. You'll see every change side by side before accepting.</p>
          <textarea rows={14} aria-label="Draft" value={draft} onChange={(e) => setDraft(e.target.value)} />
          <button disabled={busy || !draft.trim()} onClick={() => onImprove(draft)}>
            Improve it
          </button>
        </div>
      )}
    </div>
  );
}
