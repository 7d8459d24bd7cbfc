// The first-run setup: how to run it, the keys, then tools and downloads.
import { useEffect, useState } from "react";
import { engineCall } from "../lib/engine";
import { ErrorNote } from "../lib/ErrorNote";
import { getSetup, type CheckItem, type SetupCheck } from "./check";
import { KeyGuideSteps, keyGuides, type KeyGuide } from "./keyGuides";
import { OllamaSetup } from "./OllamaSetup";
import { ToolsDownload } from "./ToolsDownload";
import { errorText } from "../lib/helpers";

export interface PlanEntry {
  id: string;
  field: string;
  title: string;
  why: string;
  optional: boolean;
  keyPage: string;
}

const CLAUDE: PlanEntry = {
  id: "claude",
  field: "api_key",
  title: "Claude (Anthropic)",
  why: "Writes scripts, plans every shot and checks the pictures. About $0.30–$0.80 per 2-minute video.",
  optional: false,
  keyPage: "https://console.anthropic.com/settings/keys",
};
const GEMINI_PAGE = "https://aistudio.google.com/app/apikey";
const PIXABAY: PlanEntry = {
  id: "pixabay",
  field: "api_key",
  title: "Pixabay (free)",
  why: "Free stock footage and photos. Optional.",
  optional: true,
  keyPage: "https://pixabay.com/api/docs/",
};

export const PLANS: Record<"recommended" | "free", PlanEntry[]> = {
  recommended: [
    CLAUDE,
    {
      id: "gemini_tts",
      field: "api_key",
      title: "Google Gemini",
      why: "The narrator voice (a few cents a video). The same key also covers Gemini images and video if you turn them on.",
      optional: false,
      keyPage: GEMINI_PAGE,
    },
    PIXABAY,
  ],
  free: [
    {
      id: "gemini_tts",
      field: "api_key",
      title: "Google Gemini",
      why: "The narrator voice (a few cents a video).",
      optional: false,
      keyPage: GEMINI_PAGE,
    },
    PIXABAY,
  ],
};

interface KeyCheck {
  ok: boolean;
  message: string;
  kind?: string;
  fix?: string;
  link?: string;
  link_label?: string;
}

export function KeyRow({ entry, guide }: { entry: PlanEntry; guide?: KeyGuide }) {
  const [value, setValue] = useState("");
  const [steps, setSteps] = useState(false);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<KeyCheck | null>(null);

  async function check() {
    if (!value.trim() || busy) return;
    setBusy(true);
    try {
      const answer = await engineCall<KeyCheck>("POST", "/keys/check", { provider: entry.id, field: entry.field, value });
      setResult(answer);
      if (answer.ok) setValue("");
    } catch (e) {
      setResult({ ok: false, message: errorText(e), kind: "other" });
    } finally {
      setBusy(false);
    }
  }

  return (
    <div className="key-row">
      <div className="row">
        <b>{entry.title}</b>
        {entry.optional && <span className="tag">optional</span>}
        {guide && (
          <button className="ghost small-btn" onClick={() => setSteps(!steps)}>
            {steps ? "Hide steps" : "Show me how"}
          </button>
        )}
        <a href={guide?.open || entry.keyPage} target="_blank" rel="noreferrer">
          Open the key page ↗
        </a>
      </div>
      <p className="muted">{entry.why}</p>
      {steps && guide && <KeyGuideSteps guide={guide} />}
      <div className="row">
        <input
          type="password"
          placeholder="Paste the key here"
          value={value}
          onChange={(e) => setValue(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && check()}
        />
        <button disabled={!value.trim() || busy} onClick={check}>
          {busy ? "Checking…" : "Save & check"}
        </button>
      </div>
      {result?.ok && <p className="good">✓ {result.message}</p>}
      {result && !result.ok && (
        <div className="key-fix">
          <p className="bad small">✗ {result.message}</p>
          {result.fix && (
            <p className="small">
              <b>What to do:</b> {result.fix}{" "}
              {result.link && (
                <a href={result.link} target="_blank" rel="noreferrer">
                  {result.link_label || "Open"} ↗
                </a>
              )}
            </p>
          )}
        </div>
      )}
    </div>
  );
}

export function Light({ colour }: { colour: "green" | "yellow" | "red" | "grey" }) {
  return <span className={`light ${colour}`} />;
}

export function ToolRow({ name, tech, c }: { name: string; tech?: string; c: CheckItem }) {
  const colour = c.ok ? "green" : c.download ? "yellow" : "red";
  return (
    <div className="tool-row">
      <div className="row">
        <Light colour={colour} />
        <b title={tech ? `Technical name: ${tech}` : undefined}>{name}</b>
        <span className="muted">{c.message}</span>
      </div>
      {!c.ok && c.fix && !c.download && (
        <p className="small">
          In Terminal: <code>{c.fix}</code> <span className="muted">{c.help}</span>
        </p>
      )}
    </div>
  );
}

type Step = "start" | "keys" | "tools";

export function SetupWizard({ onDone, onHelp }: { onDone: () => void; onHelp?: () => void }) {
  const [step, setStep] = useState<Step>("start");
  const [plan, setPlan] = useState<"recommended" | "free">("recommended");
  const [guides, setGuides] = useState<Record<string, KeyGuide>>({});
  const [check, setCheck] = useState<SetupCheck | null>(null);
  const [error, setError] = useState("");

  useEffect(() => {
    keyGuides().then(setGuides);
  }, []);

  const runCheck = () => {
    setCheck(null);
    getSetup(null)
      .then((c) => {
        setCheck(c);
        setError("");
      })
      .catch((e) => setError(e.message));
  };

  useEffect(() => {
    if (step === "tools") runCheck();
  }, [step]);

  async function choose(name: "recommended" | "free") {
    setError("");
    try {
      await engineCall("POST", "/setup/starter", { name });
      setPlan(name);
      setStep("keys");
    } catch (e) {
      setError(errorText(e));
    }
  }

  async function finish() {
    setError("");
    try {
      await engineCall("POST", "/setup/done", { done: true });
      onDone();
    } catch (e) {
      setError(errorText(e));
    }
  }

  return (
    <div className="setup">
      <h1>Welcome to Kestrio</h1>
      <p className="muted">Three quick steps before your first video. Your keys stay in this computer's keychain.</p>
      <ErrorNote message={error} className="bad" />
      {step === "start" && (
        <div className="card">
          <h2>1. How do you want to run it?</h2>
          <button className="choice" onClick={() => choose("recommended")}>
            <b>Recommended</b>
            <span className="muted">
              Claude writes and plans, Gemini narrates, free stock and archive footage. Best results, about $0.30–$0.80 a
              video, paid to those services directly.
            </span>
          </button>
          <button className="choice" onClick={() => choose("free")}>
            <b>Free</b>
            <span className="muted">
              The AI runs on this computer with Ollama (free, slower, simpler videos). Narration still uses Gemini, a few
              cents a video.
            </span>
          </button>
          <button className="ghost" onClick={finish}>
            I'll set it up myself later in Settings
          </button>
        </div>
      )}
      {step === "keys" && (
        <div className="card">
          <h2>2. Add your keys</h2>
          <p className="muted small">
            A key is like a password that lets Kestrio use a service on your account. Click <b>Show me how</b> for the
            steps. Stuck?{" "}
            <button className="linkish" onClick={onHelp}>
              Get help
            </button>
          </p>
          {plan === "free" && <OllamaSetup />}
          {PLANS[plan].map((entry) => (
            <KeyRow key={entry.id} entry={entry} guide={guides[entry.id]} />
          ))}
          <div className="row">
            <button className="ghost" onClick={() => setStep("start")}>
              Back
            </button>
            <button onClick={() => setStep("tools")}>Next</button>
          </div>
        </div>
      )}
      {step === "tools" && (
        <div className="card">
          <h2>3. Tools and downloads</h2>
          {!check ? (
            <p className="muted">Checking…</p>
          ) : (
            <>
              <ToolRow name="Video tools" tech="FFmpeg" c={check.ffmpeg} />
              <ToolRow name="Speech-to-text (for captions)" tech="whisper.cpp" c={check.whisper} />
              <div className="tool-row row">
                <Light colour={check.models.ok ? "green" : "yellow"} />
                <b>Downloads</b>
                {check.models.ok ? <span>All downloaded.</span> : <ToolsDownload primary onDone={runCheck} />}
              </div>
              {check.llm && <ToolRow name="AI model" c={check.llm} />}
              {check.voiceover && <ToolRow name="Voice" c={check.voiceover} />}
            </>
          )}
          <div className="row">
            <button className="ghost" onClick={() => setStep("keys")}>
              Back
            </button>
            <button className="ghost" onClick={runCheck}>
              Check again
            </button>
            {check?.ready ? (
              <button onClick={finish}>Start making videos</button>
            ) : (
              <button className="ghost" onClick={finish}>
                Finish anyway
              </button>
            )}
          </div>
          {check && !check.ready && (
            <p className="muted small">
              You can finish now and fix the rest later in Settings; builds tell you what's missing.
            </p>
          )}
        </div>
      )}
    </div>
  );
}
