// The build options the Build step sends, where they start from, the page links that may lend
// their pictures, and the texts the step shows about checked pages and money.

export type Options = {
  aspect: string;
  height: number;
  captions: boolean;
  encode: string;
  refind: boolean;
  accuracy: string;
  music_auto: boolean;
  spec_cards: boolean;
  prefer_my_clips: boolean;
  only_my_clips: boolean;
  prefer_video: boolean;
  graphics: boolean;
  page_links: string[];
  research_pages: boolean;
  source_pages: boolean;
  stop_before_render: boolean;
  sound_effects: string;
  text_amount: string;
};

type Stored = Record<string, unknown> | null | undefined;

export interface SettingsSource {
  build_options?: Stored;
  build_draft?: Stored;
}

const pick = <T>(from: Record<string, unknown>, key: string, fallback: T): T => (key in from && from[key] !== null && from[key] !== undefined ? (from[key] as T) : fallback);

// The last build's options with the draft saved since over them.
export function savedSettings(view: SettingsSource): Record<string, unknown> {
  return { ...(view.build_options || {}), ...(view.build_draft || {}) };
}

// Captions follow the shape (off for widescreen) until the customer touches the switch.
export function captionsFor(aspect: string): boolean {
  return aspect !== "16:9";
}

export function startOptions(view: SettingsSource): { options: Options; captionsChosen: boolean } {
  const saved = savedSettings(view);
  const last = view.build_options || {};
  const aspect = pick(saved, "aspect", "16:9");
  const captionsChosen = typeof saved.captions === "boolean";
  return {
    captionsChosen,
    options: {
      aspect,
      height: pick(saved, "height", 1080),
      captions: captionsChosen ? (saved.captions as boolean) : captionsFor(aspect),
      encode: pick(saved, "encode", "best"),
      refind: false,
      accuracy: pick(last, "accuracy", "standard"),
      music_auto: pick(saved, "music_auto", false),
      spec_cards: pick(last, "spec_cards", true),
      prefer_my_clips: pick(last, "prefer_my_clips", true),
      only_my_clips: pick(last, "only_my_clips", false),
      prefer_video: pick(saved, "prefer_video", true),
      graphics: pick(saved, "graphics", true),
      page_links: pick(saved, "page_links", [] as string[]),
      research_pages: false,
      source_pages: pick(saved, "source_pages", true),
      stop_before_render: pick(saved, "stop_before_render", false),
      sound_effects: pick(saved, "sound_effects", "auto"),
      text_amount: pick(saved, "text_amount", "some"),
    },
  };
}

// What the draft stores: never `refind`, and `captions` only once the customer chose it.
export function draftOf(options: Options, captionsChosen: boolean): Record<string, unknown> {
  const { refind: _refind, ...rest } = options;
  void _refind;
  if (captionsChosen) return rest;
  const { captions: _captions, ...withoutCaptions } = rest;
  void _captions;
  return withoutCaptions;
}

export interface PageRow {
  url: string;
  from: "pasted" | "research";
  label?: string;
}

const WEB = /^https?:\/\//i;

export function pastedLinks(text: string): string[] {
  const seen: string[] = [];
  for (const word of text.split(/\s+/)) if (word && !seen.includes(word)) seen.push(word);
  return seen;
}

export function pageRows(pasted: string[], sources: { url?: string; title?: string }[]): PageRow[] {
  const rows: PageRow[] = pasted.map((url) => ({ url, from: "pasted" }));
  for (const s of sources) {
    const url = s.url || "";
    if (!WEB.test(url) || pasted.includes(url) || rows.some((r) => r.url === url)) continue;
    rows.push({ url, from: "research", label: s.title });
  }
  return rows;
}

export interface LinkChoice {
  excluded: string[];
  allowedResearch: string[];
  allResearch: boolean;
}

export function allowedLinks(rows: PageRow[], choice: LinkChoice): string[] {
  const pasted = rows.filter((r) => r.from === "pasted" && !choice.excluded.includes(r.url)).map((r) => r.url);
  const research = rows
    .filter((r) => r.from === "research" && (choice.allResearch || choice.allowedResearch.includes(r.url)))
    .map((r) => r.url);
  return [...pasted, ...research];
}

// One row's allow switch changed.
export function allow(rows: PageRow[], choice: LinkChoice, url: string, on: boolean): LinkChoice {
  const row = rows.find((r) => r.url === url);
  if (!row) return choice;
  if (row.from === "pasted") {
    const excluded = on ? choice.excluded.filter((u) => u !== url) : [...choice.excluded, url];
    return { ...choice, excluded };
  }
  if (!on && choice.allResearch) {
    const others = rows.filter((r) => r.from === "research" && r.url !== url).map((r) => r.url);
    return { ...choice, allResearch: false, allowedResearch: others };
  }
  const allowedResearch = on
    ? [...choice.allowedResearch.filter((u) => u !== url), url]
    : choice.allowedResearch.filter((u) => u !== url);
  return { ...choice, allowedResearch };
}

export function shortLabel(url: string, title?: string): string {
  if (title) return title;
  try {
    const u = new URL(url);
    const host = u.hostname.replace(/^www\./, "");
    return u.pathname === "/" ? host : host + u.pathname;
  } catch {
    return url;
  }
}

export interface PageResult {
  page: string;
  status: string;
  note?: string;
  images?: number;
  videos?: number;
  embeds?: number;
}

const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? "" : "s"}`;

// The summary of a checked page, and whether it reads as a warning.
export function pageSummary(r: PageResult): { text: string; warn: boolean; embeds: string } {
  const images = r.images || 0;
  const videos = r.videos || 0;
  if (r.status === "ok" && !images && !videos) return { text: "no photos or videos found", warn: true, embeds: "" };
  if (r.status !== "ok") {
    const words: Record<string, string> = { login: "needs a sign-in", blocked: "the site said no", failed: "couldn't read it" };
    return { text: (words[r.status] || "") + (r.note ? ` (${r.note})` : ""), warn: true, embeds: "" };
  }
  const embeds = r.embeds ? ` · ${r.embeds} YouTube or other ${r.embeds === 1 ? "player" : "players"} (can't be used)` : "";
  return { text: [plural(images, "photo"), plural(videos, "video")].join(" · "), warn: false, embeds };
}

export const money = (n: number) => `$${(n || 0).toFixed(2)}`;

export interface Estimate {
  low: number;
  high: number;
  month: number;
  parts?: { id: string; label: string; low: number; high: number; note?: string }[];
  stop_before_render?: boolean;
  over_cap?: string;
  settings?: { per_video_usd?: number; per_month_usd?: number };
}

// The spending settings change "Raise the limit" sends: each limit this build would pass, raised to
// the next whole dollar above what it needs.
export function raisedLimits(e: Estimate): Record<string, number> {
  const change: Record<string, number> = {};
  const perVideo = e.settings?.per_video_usd || 0;
  const perMonth = e.settings?.per_month_usd || 0;
  if (perVideo && e.high > perVideo) change.per_video_usd = Math.ceil(e.high);
  if (perMonth && e.month + e.high > perMonth) change.per_month_usd = Math.ceil(e.month + e.high);
  return change;
}

// "m:ss" of whole seconds, rounded down.
export function minutesSeconds(seconds: number): string {
  const whole = Math.floor(seconds || 0);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}
