// One service's card in "AI and services": its settings as the engine describes them, its keys
// (pasted, checked and kept by the engine; only their masked form ever comes back), its test and
// the help around them.
import { useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { engineCall, fileUrl } from "../lib/engine";
import { ErrorNote } from "../lib/ErrorNote";
import { pickFolder, errorText } from "../lib/helpers";
import { OllamaSetup } from "../setup/OllamaSetup";
import { ToolsDownload } from "../setup/ToolsDownload";
import { KeyGuideSteps, keyGuides, type KeyGuide } from "../setup/keyGuides";
import { KeyActions } from "./keyActions";
import { cleanPastedKey, maskedOf, plainConfig, type CheckAnswer, type Entry, type FieldInfo, type ProviderInfo, type Status } from "./services";

const DOWNLOADED_LOCALLY = new Set(["whisper_cpp", "kokoro"]);


function starred(f: FieldInfo): string {
  return f.label + (f.required ? " *" : "");
}

function shownValue(entry: Entry, f: FieldInfo): unknown {
  const saved = entry.config?.[f.key];
  return saved ?? f.default ?? "";
}

interface KeyFieldProps {
  pid: string;
  name: string;
  field: string;
  label: string;
  value: unknown;
}

export function KeyField({ pid, name, field, label, value }: KeyFieldProps) {
  const actions = useContext(KeyActions);
  const masked = maskedOf(value);
  const [editing, setEditing] = useState(!masked);
  const [text, setText] = useState("");
  const [error, setError] = useState("");
  const [checking, setChecking] = useState(false);
  const [justSaved, setJustSaved] = useState(false);
  const [focused, setFocused] = useState(false);
  const [focusNow, setFocusNow] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const cleaned = cleanPastedKey(text);

  useEffect(() => {
    if (editing && focusNow) {
      input.current?.focus();
      setFocusNow(false);
    }
  }, [editing, focusNow]);

  const cancel = () => {
    setText("");
    setError("");
    setEditing(false);
  };

  async function save() {
    if (!cleaned || checking) return;
    setChecking(true);
    setError("");
    setJustSaved(false);
    try {
      const answer = await engineCall<CheckAnswer>("POST", "/keys/check", { provider: pid, field, value: cleaned });
      actions.checked(pid, answer);
      if (answer.saved) {
        setText("");
        setEditing(false);
        setJustSaved(true);
      } else {
        setError(`Not saved: ${answer.message}${answer.fix ? ` ${answer.fix}` : ""}`);
      }
    } catch (e) {
      setError(`Not saved: ${errorText(e)}`);
    } finally {
      setChecking(false);
    }
  }

  if (!editing && masked) {
    return (
      <div className="secret-field">
        <span className="flabel">{label}</span>
        <div className="row">
          <code>{masked}</code>
          {justSaved && <span className="good">✓ Saved</span>}
          <button
            className="ghost small-btn"
            onClick={() => {
              setJustSaved(false);
              setEditing(true);
              setFocusNow(true);
            }}
          >
            Replace
          </button>
          <button className="ghost danger small-btn" onClick={() => actions.forget(pid, field, name)}>
            Forget this key
          </button>
        </div>
      </div>
    );
  }

  let under: ReactNode = null;
  if (error) under = <ErrorNote message={error} inline className="bad small" />;
  else if (cleaned && !focused && !checking)
    under = (
      <p className="muted small">
        Not saved yet. Click <b>Save</b> to keep it{masked ? "; your old key is still in use" : ""}.
      </p>
    );
  else if (masked)
    under = (
      <p className="muted small">
        Your saved key stays until you click <b>Save</b>.
      </p>
    );

  return (
    <div className="secret-field">
      <span className="flabel">{label}</span>
      <div className="row">
        <input
          ref={input}
          type="password"
          placeholder="Paste key"
          autoComplete="off"
          value={text}
          onChange={(e) => {
            setText(e.target.value);
            setError("");
          }}
          onFocus={() => setFocused(true)}
          onBlur={() => setFocused(false)}
          onKeyDown={(e) => {
            if (e.key === "Enter") save();
            else if (e.key === "Escape" && masked) cancel();
          }}
        />
        {cleaned && (
          <button disabled={checking} onClick={save}>
            {checking ? "Checking…" : "Save"}
          </button>
        )}
        {masked && (
          <button className="ghost" disabled={checking} onClick={cancel}>
            Cancel
          </button>
        )}
      </div>
      {under}
    </div>
  );
}

interface ChoicePickerProps {
  p: ProviderInfo;
  f: FieldInfo;
  entry: Entry;
  label: string;
  value: string;
  onPick: (value: string) => void;
}

export function ChoicePicker({ p, f, entry, label, value, onPick }: ChoicePickerProps) {
  const [choices, setChoices] = useState<{ value: string; label: string }[]>([]);
  const [loading, setLoading] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState("");
  const secrets = JSON.stringify((p.fields || []).filter((x) => x.type === "secret").map((x) => entry.config?.[x.key] ?? null));
  const asked = useRef(0);

  async function load() {
    const mine = ++asked.current;
    setLoading(true);
    setError("");
    try {
      const answer = await engineCall<{ choices: { value: string; label: string }[]; error: string }>("POST", "/providers/choices", {
        id: p.id,
        field: f.key,
        config: entry.config || {},
      });
      if (asked.current !== mine) return;
      setChoices(answer.choices || []);
      setError(answer.error || "");
    } catch (e) {
      if (asked.current === mine) setError(errorText(e));
    } finally {
      if (asked.current === mine) {
        setLoading(false);
        setLoaded(true);
      }
    }
  }

  useEffect(() => {
    load();
  }, [p.id, secrets]);

  const first =
    loading && !choices.length ? "Loading…" : f.default ? `Default (${String(f.default)})` : "Automatic (first in your account)";
  return (
    <div className="choice-picker">
      <span className="flabel">{label}</span>
      <div className="row">
        <select value={value} disabled={loading && !choices.length} onChange={(e) => onPick(e.target.value)}>
          <option value="">{first}</option>
          {value && !choices.some((c) => c.value === value) && <option value={value}>Saved choice (not in the list)</option>}
          {choices.map((c) => (
            <option key={c.value} value={c.value}>
              {c.label}
            </option>
          ))}
        </select>
        <button className="ghost small-btn" disabled={loading} onClick={load}>
          {loading ? "Loading…" : "Refresh"}
        </button>
      </div>
      {error ? (
        <ErrorNote message={error} inline className="bad small" />
      ) : loaded && !loading && !choices.length ? (
        <p className="muted small">Nothing to pick yet. Save the key first, or add one on the service's site.</p>
      ) : (
        f.help && <p className="muted small">{f.help}</p>
      )}
    </div>
  );
}

export function VoiceSampleButton({ p, entry }: { p: ProviderInfo; entry: Entry }) {
  const [state, setState] = useState<"idle" | "making" | "playing">("idle");
  const [error, setError] = useState("");
  const audio = useRef<HTMLAudioElement | null>(null);

  useEffect(() => () => audio.current?.pause(), []);

  async function click() {
    if (state === "playing") {
      audio.current?.pause();
      setState("idle");
      return;
    }
    setState("making");
    setError("");
    try {
      const answer = await engineCall<{ path: string }>("POST", "/providers/voice-sample", { id: p.id, config: plainConfig(entry.config) });
      audio.current?.pause();
      const sound = new Audio(await fileUrl(answer.path));
      audio.current = sound;
      sound.onended = () => setState("idle");
      await sound.play();
      setState("playing");
    } catch (e) {
      setError(errorText(e));
      setState("idle");
    }
  }

  const label = state === "making" ? (p.local ? "Getting the voice ready…" : "Making a sample…") : state === "playing" ? "■ Stop" : "▶ Play a sample";
  return (
    <>
      <button className="ghost" disabled={state === "making"} onClick={click}>
        {label}
      </button>
      <ErrorNote message={error} inline className="bad" />
    </>
  );
}

// A text or number setting, taken when it loses the focus.
function PlainField({ f, start, onTake }: { f: FieldInfo; start: unknown; onTake: (v: unknown) => void }) {
  const [text, setText] = useState(start === null || start === undefined ? "" : String(start));
  const number = f.type === "number";
  return (
    <label className="field">
      <span className="flabel">{starred(f)}</span>
      <input
        type={number ? "number" : "text"}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onBlur={() => onTake(number ? Number(text) || 0 : text)}
      />
      {f.help && <span className="muted small">{f.help}</span>}
    </label>
  );
}

interface ProviderCardProps {
  p: ProviderInfo;
  entry: Entry;
  status?: Status;
  onChange: (entry: Entry) => void;
  onTest: (entry: Entry) => void;
}

export function ProviderCard({ p, entry, status, onChange, onTest }: ProviderCardProps) {
  const [guide, setGuide] = useState<KeyGuide | null>(null);
  const [steps, setSteps] = useState(false);
  const fields = p.fields || [];
  const hasSecret = fields.some((f) => f.type === "secret");

  useEffect(() => {
    let live = true;
    setGuide(null);
    keyGuides().then((all) => live && setGuide(all[p.id] || null));
    return () => {
      live = false;
    };
  }, [p.id]);

  const changed = (key: string, value: unknown): Entry => ({ ...entry, config: { ...(entry.config || {}), [key]: value } });
  const set = (key: string, value: unknown) => onChange(changed(key, value));
  const retest = () => onTest(entry);

  const fieldView = (f: FieldInfo) => {
    const value = shownValue(entry, f);
    if (f.type === "secret") {
      return <KeyField key={f.key} pid={p.id} name={p.display_name} field={f.key} label={starred(f)} value={entry.config?.[f.key]} />;
    }
    if (f.type === "select" && f.options_from === "choices") {
      return (
        <ChoicePicker key={f.key} p={p} f={f} entry={entry} label={starred(f)} value={String(value)} onPick={(v) => set(f.key, v)} />
      );
    }
    if (f.type === "select") {
      return (
        <label key={f.key} className="field">
          <span className="flabel">{starred(f)}</span>
          <select value={String(value)} onChange={(e) => set(f.key, e.target.value)}>
            {(f.options || []).map((o) => (
              <option key={o} value={o}>
                {f.labels?.[o] ?? o}
              </option>
            ))}
          </select>
          {f.help && <span className="muted small">{f.help}</span>}
        </label>
      );
    }
    if (f.type === "folder") {
      return (
        <div key={f.key} className="field">
          <span className="flabel">{starred(f)}</span>
          <div className="row">
            <input
              type="text"
              placeholder="No folder chosen"
              value={String(entry.config?.[f.key] ?? "")}
              onChange={(e) => set(f.key, e.target.value)}
            />
            <button
              className="ghost"
              onClick={async () => {
                const path = await pickFolder(`Choose your ${f.label.toLowerCase()}`);
                if (!path) return;
                const next = changed(f.key, path);
                onChange(next);
                onTest(next);
              }}
            >
              Choose folder…
            </button>
          </div>
          {f.help && <span className="muted small">{f.help}</span>}
        </div>
      );
    }
    if (f.type === "bool") {
      return (
        <label key={f.key} className="toggle">
          <input type="checkbox" checked={value === true} onChange={(e) => set(f.key, e.target.checked)} />
          {f.label}
        </label>
      );
    }
    return <PlainField key={`${f.key}:${String(value)}`} f={f} start={value} onTake={(v) => set(f.key, v)} />;
  };

  const linkTarget = guide?.open || p.signup_url;
  const linkText = hasSecret ? "Open the key page" : p.local ? "Download" : "Website";
  const testing = status?.state === "testing";
  return (
    <div className="fields">
      {fields.map(fieldView)}
      <div className="row">
        <button disabled={testing} onClick={() => onTest(entry)}>
          {testing ? "Testing…" : hasSecret ? "Test this key" : "Test"}
        </button>
        {p.slot === "voiceover" && <VoiceSampleButton p={p} entry={entry} />}
        {DOWNLOADED_LOCALLY.has(p.id) ? (
          <ToolsDownload label="Download now" onDone={retest} />
        ) : (
          linkTarget && (
            <a href={linkTarget} target="_blank" rel="noreferrer">
              {linkText} ↗
            </a>
          )
        )}
        {status?.message &&
          (status.state === "ok" ? (
            <span className="good">{status.message}</span>
          ) : status.state === "pending" ? (
            <span className="muted small">{status.message}</span>
          ) : (
            <ErrorNote message={status.message} inline className="bad" />
          ))}
      </div>
      {status?.state === "fail" && status.fix && (
        <div className="key-fix">
          <b>What to do:</b> {status.fix}{" "}
          {status.kind === "tools" && !DOWNLOADED_LOCALLY.has(p.id) && <ToolsDownload onDone={retest} />}
          {status.link && (
            <a href={status.link} target="_blank" rel="noreferrer">
              {status.link_label || "Open"} ↗
            </a>
          )}
        </div>
      )}
      {guide && hasSecret && (
        <>
          <button className="ghost small-btn" onClick={() => setSteps(!steps)}>
            {steps ? "Hide steps" : "How do I get this key?"}
          </button>
          {steps && <KeyGuideSteps guide={guide} withLink />}
        </>
      )}
      {p.id === "ollama" && <OllamaSetup onReady={retest} />}
      {p.license_info?.note && <p className="muted small">⚠ {p.license_info.note}</p>}
      {p.status?.message && <p className="warn small">⚠ {p.status.message}</p>}
    </div>
  );
}
