// What the "AI and services" tab reads from the engine, and the pure rules it draws them with.

export interface FieldInfo {
  key: string;
  label: string;
  type: string;
  required?: boolean;
  default?: unknown;
  options?: string[];
  labels?: Record<string, string>;
  help?: string;
  options_from?: string | null;
}

export interface ProviderInfo {
  id: string;
  slot: string;
  display_name: string;
  free?: boolean;
  local?: boolean;
  signup_url?: string;
  fields?: FieldInfo[];
  license_info?: { note?: string } | null;
  status?: { message?: string } | null;
}

export interface SlotInfo {
  slot: string;
  name: string;
  multi: boolean;
  required: string[];
  providers: ProviderInfo[];
}

export interface Entry {
  id: string;
  enabled?: boolean;
  config?: Record<string, unknown>;
}

export type SlotValue = Entry | Entry[] | null | undefined;
export type Profile = Record<string, SlotValue>;

export interface AutoFill {
  auto_fill: boolean;
  max_per_video: number;
}

export interface StackView {
  active: string;
  profiles: Record<string, Profile>;
  ai_auto?: Record<string, Record<string, Partial<AutoFill>>>;
}

export interface Status {
  state: "testing" | "ok" | "pending" | "fail";
  message?: string;
  fix?: string;
  link?: string;
  link_label?: string;
  kind?: string;
}

export type Statuses = Record<string, Status>;

export interface CheckAnswer {
  ok: boolean;
  saved?: boolean;
  pending?: boolean;
  message: string;
  fix?: string;
  link?: string;
  link_label?: string;
  kind?: string;
}

export const SLOT_TEXTS: Record<string, { about: string; note?: string }> = {
  llm: { about: "The AI that writes your scripts and plans each video." },
  research: {
    about: "Where Kestrio looks up facts for your script.",
    note: "Every source that’s on is searched, and what they find is used together.",
  },
  voiceover: { about: "The voice that reads your script out loud." },
  transcription: { about: "Turns speech into captions. Built in and free." },
  stock_footage: {
    about: "Where Kestrio finds video clips and photos.",
    note: "Every source that’s on is searched, and the best clip or photo for each line is used.",
  },
  ai_image: {
    about:
      "Makes pictures: every picture on an AI-picture channel, or one when no real footage fits. Turn on as many as you like; the first makes them, the next takes over if it fails.",
    note: "The first one that’s on makes the picture. If it fails, the next one takes over.",
  },
  ai_video: {
    about:
      "Makes short clips: brings an AI-picture channel’s key moments to life, or fills a line no real footage fits. The first in your list is used, the next takes over.",
    note: "The first one that’s on makes the clip. If it fails, the next one takes over.",
  },
  music: {
    about: "Background music under the voice.",
    note: "The first one that’s on makes the track. If it fails, the next one takes over.",
  },
  publishing: { about: "Posts finished videos to your social accounts." },
};

export const DEFAULT_LIST_NOTE = "The first one that’s on is used. If it fails, the next one takes over.";

export function newEntry(id: string): Entry {
  return { id, enabled: true, config: {} };
}

export function entriesOf(value: SlotValue): Entry[] {
  if (Array.isArray(value)) return value;
  return value ? [value] : [];
}

export function isOn(entry: Entry): boolean {
  return entry.enabled !== false;
}

// The masked text of a saved key, or "" when none is saved.
export function maskedOf(value: unknown): string {
  if (value && typeof value === "object" && typeof (value as { masked?: unknown }).masked === "string") {
    return (value as { masked: string }).masked;
  }
  return "";
}

// The settings a test or a sample may send: masked keys and other objects stay on the engine's side.
export function plainConfig(config: Record<string, unknown> | undefined): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(config || {})) {
    if (v === null || typeof v !== "object") out[k] = v;
  }
  return out;
}

export function statusFromAnswer(a: CheckAnswer): Status {
  return {
    state: a.ok ? "ok" : a.pending ? "pending" : "fail",
    message: a.message,
    fix: a.fix,
    link: a.link,
    link_label: a.link_label,
    kind: a.kind,
  };
}

export interface SlotState {
  tone: "good" | "warn" | "bad" | "muted";
  text: string;
  ready: boolean;
}

export function slotState(
  slot: SlotInfo,
  value: SlotValue,
  providersById: Record<string, ProviderInfo>,
  statuses: Statuses,
  testingAll: boolean,
): SlotState {
  const needed = slot.required.length > 0;
  const entries = entriesOf(value).filter(isOn);
  if (!entries.length) {
    return needed ? { tone: "warn", text: "Not set up", ready: false } : { tone: "muted", text: "Off", ready: false };
  }
  const states = entries.map((e) => statuses[e.id]?.state);
  if (states.includes("testing") || (testingAll && states.some((s) => s === undefined))) {
    return { tone: "muted", text: "Checking…", ready: false };
  }
  const ok = states.filter((s) => s === "ok").length;
  const failed = states.filter((s) => s === "fail").length;
  if (!failed && states.includes("pending")) return { tone: "muted", text: "Downloads when needed", ready: true };
  if (ok && !failed) return { tone: "good", text: "✓ Ready", ready: true };
  if (ok && failed) return { tone: "warn", text: `✓ Ready · ${failed} has a problem`, ready: true };
  if (failed) return { tone: "bad", text: "Needs attention", ready: false };
  const needsKey = entries.some((e) =>
    (providersById[e.id]?.fields || []).some((f) => f.type === "secret" && f.required && !maskedOf(e.config?.[f.key])),
  );
  if (needsKey) return { tone: "warn", text: "Needs a key", ready: false };
  return { tone: "muted", text: "Not tested yet", ready: false };
}

const LABEL = /^(bearer|api[ _-]?key|key|token)\s*[:=]?\s*/i;

// A pasted key without the label, quotes and white space that often come with it.
export function cleanPastedKey(text: string): string {
  let key = text.trim().replace(LABEL, "");
  key = key.replace(/^["'`“”‘’<]+/, "").replace(/["'`“”‘’>]+$/, "");
  return key.replace(/\s+/g, "");
}

// The "Most AI shots per video" entry as the number to keep: 0 to 50, whole.
export function aiShotCap(text: string): number {
  const n = Number(text);
  if (!Number.isFinite(n) || text.trim() === "") return 0;
  return Math.min(50, Math.max(0, Math.round(n)));
}
