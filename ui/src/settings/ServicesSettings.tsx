// The "AI and services" tab: a service for every slot of the active profile, backups, automatic AI
// shots and profiles. It keeps no settings of its own: every change goes to the engine at once and
// the engine's answer is what is shown.
import { useEffect, useMemo, useRef, useState } from "react";
import { askConfirm, askText } from "../lib/dialogs";
import { engineCall, isEngineError } from "../lib/engine";
import { ErrorNote } from "../lib/ErrorNote";
import { resetSetupCheck } from "../setup/check";
import { KeyActions, type KeyActionsValue } from "./keyActions";
import { ProviderCard } from "./ProviderCard";
import { errorText } from "../lib/helpers";
import {
  DEFAULT_LIST_NOTE,
  SLOT_TEXTS,
  aiShotCap,
  entriesOf,
  isOn,
  newEntry,
  plainConfig,
  slotState,
  statusFromAnswer,
  type AutoFill,
  type CheckAnswer,
  type Entry,
  type Profile,
  type ProviderInfo,
  type SlotInfo,
  type SlotValue,
  type StackView,
  type Status,
  type Statuses,
} from "./services";

// Test results outlive the tab for the page's life, so coming back shows the last ones.
let rememberedStatuses: Statuses = {};
let testedOnce = false;


export function StatusLight({ s }: { s?: Status | null }) {
  const colour = s?.state === "ok" ? "green" : s?.state === "fail" ? "red" : s?.state === "pending" ? "grey" : "yellow";
  return <span className={`light ${colour}`} title={s?.message || "Untested"} />;
}

function optionLabel(p: ProviderInfo): string {
  return p.display_name + (p.free ? " · free" : "");
}

interface EditorProps {
  providers: ProviderInfo[];
  statuses: Statuses;
  onTest: (entry: Entry) => void;
}

function SinglePicker({
  providers,
  value,
  onSet,
  statuses,
  onTest,
}: EditorProps & { value: Entry | null; onSet: (v: Entry | null) => void }) {
  if (!providers.length) return <p className="muted">Nothing to choose yet. Coming in a later build.</p>;
  const p = value ? providers.find((x) => x.id === value.id) : undefined;
  return (
    <div className="single-picker">
      <select value={value?.id || ""} onChange={(e) => onSet(e.target.value ? newEntry(e.target.value) : null)}>
        <option value="">None (off)</option>
        {providers.map((x) => (
          <option key={x.id} value={x.id}>
            {optionLabel(x)}
          </option>
        ))}
      </select>
      {value && p && <ProviderCard p={p} entry={value} status={statuses[p.id]} onChange={onSet} onTest={onTest} />}
    </div>
  );
}

function ListEditor({
  providers,
  list,
  note,
  addLabel = "+ Add a source…",
  onSet,
  statuses,
  onTest,
}: EditorProps & { list: Entry[]; note: string; addLabel?: string; onSet: (v: Entry[]) => void }) {
  const [openIndex, setOpenIndex] = useState<number | null>(null);
  if (!providers.length) return <p className="muted">Nothing to choose yet. Coming in a later build.</p>;
  const byId = Object.fromEntries(providers.map((p) => [p.id, p]));
  const missing = providers.filter((p) => !list.some((e) => e.id === p.id));
  const replaced = (i: number, e: Entry) => list.map((x, j) => (j === i ? e : x));
  const swap = (i: number, j: number) => {
    const next = [...list];
    [next[i], next[j]] = [next[j], next[i]];
    if (openIndex === i) setOpenIndex(j);
    else if (openIndex === j) setOpenIndex(i);
    onSet(next);
  };
  return (
    <div className="list-editor">
      {list.length > 0 && <p className="muted small">{note}</p>}
      <ol className="priority">
        {list.map((e, i) => {
          const p = byId[e.id];
          return (
            <li key={`${e.id}-${i}`} className={isOn(e) ? undefined : "off"}>
              <div className="row">
                <StatusLight s={statuses[e.id]} />
                <span>{p?.display_name || e.id}</span>
                <button className="ghost small-btn" title="Move up" disabled={i === 0} onClick={() => swap(i, i - 1)}>
                  ↑
                </button>
                <button
                  className="ghost small-btn"
                  title="Move down"
                  disabled={i === list.length - 1}
                  onClick={() => swap(i, i + 1)}
                >
                  ↓
                </button>
                <label className="toggle">
                  <input type="checkbox" checked={isOn(e)} onChange={(ev) => onSet(replaced(i, { ...e, enabled: ev.target.checked }))} />
                  On
                </label>
                {p && (
                  <button className="ghost small-btn" onClick={() => setOpenIndex(openIndex === i ? null : i)}>
                    {openIndex === i ? "Close" : "Key and options"}
                  </button>
                )}
                <button
                  className="ghost danger small-btn"
                  onClick={() => {
                    if (openIndex === i) setOpenIndex(null);
                    else if (openIndex !== null && openIndex > i) setOpenIndex(openIndex - 1);
                    onSet(list.filter((_, j) => j !== i));
                  }}
                >
                  Remove
                </button>
              </div>
              {openIndex === i && p && (
                <ProviderCard p={p} entry={e} status={statuses[p.id]} onChange={(x) => onSet(replaced(i, x))} onTest={onTest} />
              )}
            </li>
          );
        })}
      </ol>
      {missing.length > 0 && (
        <select
          value=""
          onChange={(ev) => {
            if (ev.target.value) onSet([...list, newEntry(ev.target.value)]);
          }}
        >
          <option value="">{addLabel}</option>
          {missing.map((p) => (
            <option key={p.id} value={p.id}>
              {optionLabel(p)}
            </option>
          ))}
        </select>
      )}
    </div>
  );
}

function AutoFillSettings({ value, onSave }: { value: AutoFill; onSave: (v: AutoFill) => void }) {
  const [text, setText] = useState(String(value.max_per_video));
  useEffect(() => setText(String(value.max_per_video)), [value.max_per_video]);
  const commit = () => {
    const n = aiShotCap(text);
    setText(String(n));
    if (n !== value.max_per_video) onSave({ ...value, max_per_video: n });
  };
  return (
    <div className="auto-fill">
      <label className="toggle">
        <input type="checkbox" checked={value.auto_fill} onChange={(e) => onSave({ ...value, auto_fill: e.target.checked })} />
        Fill beats with no footage automatically
      </label>
      <p className="muted small">
        Off: AI shots are made only when you press <b>AI image</b> or <b>AI video</b> on a shot under Shots. On: the first
        service in the list that’s on fills the gaps while a video builds.
      </p>
      <label>
        <span className="flabel">Most AI shots per video (automatic)</span>
        <input
          type="number"
          min={0}
          max={50}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onBlur={commit}
          onKeyDown={(e) => e.key === "Enter" && commit()}
        />
      </label>
      <p className="muted small">A cap on automatic AI shots, so a build can’t run up a bill.</p>
    </div>
  );
}

export function ServicesSettings({ onRerunSetup }: { onRerunSetup?: () => void }) {
  const [slots, setSlots] = useState<SlotInfo[]>([]);
  const [stack, setStack] = useState<StackView | null>(null);
  const [statuses, setStatusesState] = useState<Statuses>(() =>
    Object.fromEntries(Object.entries(rememberedStatuses).filter(([, s]) => s.state !== "testing")),
  );
  const [loadError, setLoadError] = useState("");
  const [saveError, setSaveError] = useState("");
  const [testingAll, setTestingAll] = useState(false);
  const [testAllError, setTestAllError] = useState("");
  const [openSlot, setOpenSlot] = useState<string | null>(null);
  const [advanced, setAdvanced] = useState(false);
  const counter = useRef(0);
  const live = useRef(true);

  const setStatuses = (change: (s: Statuses) => Statuses) =>
    setStatusesState((old) => {
      const next = change(old);
      rememberedStatuses = next;
      return next;
    });
  const setStatus = (id: string, s: Status) => setStatuses((old) => ({ ...old, [id]: s }));

  async function testAll() {
    setTestingAll(true);
    setTestAllError("");
    try {
      const answer = await engineCall<{ results: (CheckAnswer & { id: string; notice?: { message?: string } | null })[] }>(
        "GET",
        "/providers/health",
      );
      setStatuses((old) => {
        const next = { ...old };
        for (const r of answer.results || []) {
          const message = r.message + (r.notice?.message ? ` (${r.notice.message})` : "");
          next[r.id] = { state: r.ok ? "ok" : r.pending ? "pending" : "fail", message };
        }
        return next;
      });
    } catch (e) {
      setTestAllError(errorText(e));
    } finally {
      setTestingAll(false);
    }
  }

  useEffect(() => {
    live.current = true;
    Promise.all([engineCall<SlotInfo[]>("GET", "/providers"), engineCall<StackView>("GET", "/stack")])
      .then(([catalog, view]) => {
        if (!live.current) return;
        setSlots(catalog);
        setStack(view);
        if (!(testedOnce && Object.keys(rememberedStatuses).length)) {
          testedOnce = true;
          testAll();
        }
      })
      // A refusal the engine answered (a locked keychain) is its own sentence; only a request
      // that never reached the engine says so.
      .catch((e) => live.current && setLoadError(isEngineError(e) ? errorText(e) : `Engine not reachable: ${errorText(e)}`));
    return () => {
      live.current = false;
    };
  }, []);

  const providersById = useMemo(() => {
    const out: Record<string, ProviderInfo> = {};
    for (const s of slots) for (const p of s.providers) out[p.id] = p;
    return out;
  }, [slots]);

  async function reloadStack() {
    const mine = ++counter.current;
    try {
      const view = await engineCall<StackView>("GET", "/stack");
      if (counter.current === mine) setStack(view);
    } catch {
      // the next change reloads again
    }
  }

  async function save(request: () => Promise<StackView>, optimistic?: (s: StackView) => StackView) {
    const mine = ++counter.current;
    if (optimistic) setStack((s) => (s ? optimistic(s) : s));
    try {
      const view = await request();
      resetSetupCheck();
      if (counter.current === mine) {
        setStack(view);
        setSaveError("");
      }
    } catch (e) {
      setSaveError(`Couldn't save: ${errorText(e)}`);
      if (counter.current === mine) {
        try {
          const view = await engineCall<StackView>("GET", "/stack");
          if (counter.current === mine) setStack(view);
        } catch {
          // what is shown stays until the next change
        }
      }
    }
  }

  const setSlot = (slot: string, value: SlotValue) =>
    save(
      () => engineCall<StackView>("PUT", "/stack/slot", { slot, value: value ?? null }),
      (s) => ({ ...s, profiles: { ...s.profiles, [s.active]: { ...s.profiles[s.active], [slot]: value ?? null } } }),
    );

  const setAuto = (slot: string, value: AutoFill) =>
    save(
      () => engineCall<StackView>("PUT", "/stack/ai_auto", { slot, ...value }),
      (s) => ({
        ...s,
        ai_auto: { ...(s.ai_auto || {}), [s.active]: { ...(s.ai_auto?.[s.active] || {}), [slot]: value } },
      }),
    );

  async function testOne(entry: Entry) {
    setStatus(entry.id, { state: "testing" });
    try {
      const answer = await engineCall<CheckAnswer>("POST", "/providers/test", { id: entry.id, config: plainConfig(entry.config) });
      resetSetupCheck();
      setStatus(entry.id, statusFromAnswer(answer));
    } catch (e) {
      setStatus(entry.id, { state: "fail", message: errorText(e) });
    }
  }

  const keyActions: KeyActionsValue = {
    checked: (id, result) => {
      setStatus(id, { ...statusFromAnswer(result), state: result.ok ? "ok" : "fail" });
      resetSetupCheck();
      if (result.saved) reloadStack();
    },
    forget: async (id, field, name) => {
      const text =
        field === "api_key"
          ? "Removes the saved key from this computer. Services that share it (e.g. Gemini voice, Nano Banana) stop working until you add it again."
          : `Removes the saved key from this computer. ${name} stops working until you add it again.`;
      if (!(await askConfirm(text, "Forget this key", "Cancel"))) return;
      try {
        const answer = await engineCall<{ stack: StackView; forgot: string[] }>("POST", "/keys/forget", { provider: id, field });
        ++counter.current;
        setStack(answer.stack);
        setSaveError("");
        setStatuses((old) => {
          const next = { ...old };
          for (const gone of answer.forgot || []) delete next[gone];
          return next;
        });
        resetSetupCheck();
      } catch (e) {
        setSaveError(`Couldn't save: ${errorText(e)}`);
      }
    },
  };

  if (loadError) return <ErrorNote message={loadError} className="panel error" />;
  if (!stack) return <div className="panel muted">Loading…</div>;

  const profile: Profile = stack.profiles[stack.active] || {};
  const needed = slots.filter((s) => s.required.length > 0);
  const optional = slots.filter((s) => s.required.length === 0);
  const states = Object.fromEntries(
    slots.map((s) => [s.slot, slotState(s, profile[s.slot], providersById, statuses, testingAll)]),
  );
  const readyCount = needed.filter((s) => states[s.slot].ready).length;

  const slotRow = (s: SlotInfo) => {
    const open = openSlot === s.slot;
    const state = states[s.slot];
    const value = profile[s.slot];
    const on = entriesOf(value).filter(isOn);
    const texts = SLOT_TEXTS[s.slot];
    const chosen = !Array.isArray(value) && value ? value : null;
    const auto: AutoFill = { auto_fill: false, max_per_video: 5, ...(stack.ai_auto?.[stack.active]?.[s.slot] || {}) };
    return (
      <section key={s.slot} className={`svc${open ? " open" : ""}`}>
        <button className="svc-head" aria-expanded={open} onClick={() => setOpenSlot(open ? null : s.slot)}>
          <span className="svc-name">
            <span>
              <b>{s.name}</b>
              {on.length > 0 && ` · ${on.map((e) => providersById[e.id]?.display_name || e.id).join(", ")}`}
            </span>
            {texts && <span className="muted small">{texts.about}</span>}
          </span>
          <span className={`svc-state ${state.tone}`}>{state.text}</span>
          <span className="svc-action">{open ? "Close" : state.tone === "muted" && state.text === "Off" ? "Turn on" : "Change"}</span>
        </button>
        {open && (
          <div className="svc-body">
            {s.multi ? (
              <ListEditor
                providers={s.providers}
                list={entriesOf(value)}
                note={texts?.note || DEFAULT_LIST_NOTE}
                onSet={(v) => setSlot(s.slot, v)}
                statuses={statuses}
                onTest={testOne}
              />
            ) : (
              <SinglePicker providers={s.providers} value={chosen} onSet={(v) => setSlot(s.slot, v)} statuses={statuses} onTest={testOne} />
            )}
            {s.slot === "llm" && chosen && (
              <div className="backup-ai">
                <b>Backup AIs (optional)</b>
                <p className="muted small">
                  If the AI above stays busy or runs out of credit, the next one carries on with your video. Each needs its
                  own key, and its company charges for what it does.
                </p>
                <ListEditor
                  providers={s.providers.filter((p) => p.id !== chosen.id)}
                  list={entriesOf(profile.llm_backup).filter((e) => e.id !== chosen.id)}
                  note="Used top to bottom, only when needed."
                  addLabel="+ Add a backup AI…"
                  onSet={(v) => setSlot("llm_backup", v)}
                  statuses={statuses}
                  onTest={testOne}
                />
              </div>
            )}
            {s.slot === "voiceover" && chosen && (
              <div className="backup-ai">
                <b>Backup voice</b>
                <p className="muted small">
                  If the voice above stops partway (out of credit or quota, or the service is down), this one records the
                  whole narration again, so your video keeps one voice from start to finish.
                </p>
                <SinglePicker
                  providers={s.providers.filter((p) => p.id !== chosen.id)}
                  value={(() => {
                    const backup = profile.voiceover_backup;
                    return backup && !Array.isArray(backup) && backup.id !== chosen.id ? backup : null;
                  })()}
                  onSet={(v) => setSlot("voiceover_backup", v)}
                  statuses={statuses}
                  onTest={testOne}
                />
              </div>
            )}
            {(s.slot === "ai_image" || s.slot === "ai_video") && entriesOf(value).length > 0 && (
              <AutoFillSettings key={stack.active} value={auto} onSave={(v) => setAuto(s.slot, v)} />
            )}
          </div>
        )}
      </section>
    );
  };

  async function duplicate() {
    const name = await askText("Name for the new profile", `${stack!.active} copy`);
    if (!name || name in stack!.profiles) return;
    save(() => engineCall<StackView>("POST", "/stack/profiles", { from: stack!.active, name }));
  }

  return (
    <KeyActions.Provider value={keyActions}>
      <div className="providers">
        <p className="muted">The services Kestrio uses to write, find footage, and speak. Your keys stay on this computer.</p>
        <div className="card summary">
          {testingAll ? (
            <span>Testing your keys…</span>
          ) : readyCount === needed.length ? (
            <span className="good">All {needed.length} services you need are ready. You can make videos.</span>
          ) : (
            <span className="warn">
              {readyCount} of {needed.length} services you need are ready. Click a row marked in yellow or red to fix it.
            </span>
          )}
        </div>
        {testAllError && <p className="bad">Couldn't test the keys: {testAllError}</p>}
        {saveError && <p className="bad">{saveError}</p>}
        <h2>Needed to make a video</h2>
        {needed.map(slotRow)}
        <h2>Optional extras</h2>
        {optional.map(slotRow)}
        <div className="row">
          <button title="Test every key and service you have turned on, all at once" disabled={testingAll} onClick={testAll}>
            {testingAll ? "Testing…" : "Test my keys"}
          </button>
          {onRerunSetup && (
            <button className="ghost" title="Go through the first-time setup steps again" onClick={onRerunSetup}>
              Run setup again
            </button>
          )}
          <button className="ghost" onClick={() => setAdvanced(!advanced)}>
            {advanced ? "Hide advanced" : "Advanced"}
          </button>
        </div>
        {advanced && (
          <div className="card">
            <p className="muted">Profiles keep separate sets of choices, for example one for each channel. Most people only need one.</p>
            <div className="row">
              <span className="flabel">Profile</span>
              <select
                value={stack.active}
                onChange={(e) => {
                  const name = e.target.value;
                  save(() => engineCall<StackView>("PUT", "/stack/active", { name }), (s) => ({ ...s, active: name }));
                }}
              >
                {Object.keys(stack.profiles).map((name) => (
                  <option key={name} value={name}>
                    {name}
                  </option>
                ))}
              </select>
              <button className="ghost" onClick={duplicate}>
                Duplicate
              </button>
            </div>
          </div>
        )}
      </div>
    </KeyActions.Provider>
  );
}
