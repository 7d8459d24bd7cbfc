// Form pieces and option lists that several screens share.

export const CAPTION_DEFAULTS = {
  on: true,
  font: null,
  size: "medium",
  color: null,
  highlight: null,
  outline: "normal",
  box: false,
  box_color: "#000000",
  position: "bottom",
  words_per_line: null,
  uppercase: null,
} as const;

export const LOWER_THIRD_DEFAULTS = { on: true, style: "bar", plate: null, text: null, accent: null, slot: null } as const;

export const TRANSITION_CHOICES: ReadonlyArray<readonly [string, string]> = [
  ["none", "Cut"],
  ["fade", "Fade"],
  ["slide", "Slide"],
  ["zoom", "Zoom"],
  ["blur", "Blur"],
  ["glitch", "Glitch"],
  ["film_burn", "Film burn"],
];

export const GUIDELINE_FIELDS: ReadonlyArray<{ key: string; label: string; hint: string }> = [
  { key: "voice", label: "Voice", hint: "How the narrator sounds" },
  { key: "tone", label: "Tone", hint: "The tone and energy" },
  { key: "audience", label: "Who it’s for", hint: "The people who watch" },
  { key: "hook_formula", label: "How it opens", hint: "The pattern of the first 15–30 seconds" },
  { key: "structure", label: "How it’s built", hint: "Sections, turns, the ending" },
  { key: "notes", label: "Also", hint: "Anything else to do or avoid" },
];

export interface KitSummary {
  channel?: string;
  kit?: boolean;
  on?: boolean;
  parts?: string[];
}

export function brandKitSummary(summary: KitSummary | null | undefined): string {
  if (!summary || !summary.kit) return "No brand kit: videos use the standard look";
  if (!summary.on) return "Brand kit switched off";
  if (summary.parts && summary.parts.length) return `Brand kit: ${summary.parts.join(", ")}`;
  return "Brand kit (nothing set yet)";
}

interface ColourFieldProps {
  label: string;
  value: string | null | undefined;
  onChange: (value: string | null) => void;
  fallback?: string;
}

export function ColourField({ label, value, onChange, fallback = "#ff7a1a" }: ColourFieldProps) {
  return (
    <div className="kit-colour">
      <span className="flabel">{label}</span>
      <input type="color" value={value || fallback} onChange={(e) => onChange(e.target.value.toUpperCase())} />
      {value ? (
        <button className="ghost" onClick={() => onChange(null)}>
          Clear
        </button>
      ) : (
        <span className="muted small">from the look</span>
      )}
    </div>
  );
}

export interface FontChoice {
  spec: string;
  label: string;
  bundled: boolean;
}

interface FontSelectProps {
  label: string;
  value: string | null | undefined;
  fonts: FontChoice[];
  onChange: (value: string | null) => void;
  none?: string;
}

export function FontSelect({ label, value, fonts, onChange, none = "Video's look" }: FontSelectProps) {
  return (
    <label>
      <span className="flabel">{label}</span>
      <select value={value || ""} onChange={(e) => onChange(e.target.value || null)}>
        <option value="">{none}</option>
        {fonts.map((f) => (
          <option key={f.spec} value={f.spec}>
            {f.label}
            {f.bundled ? "" : " (yours)"}
          </option>
        ))}
      </select>
    </label>
  );
}

export function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(new Error("That file couldn't be read."));
    reader.readAsDataURL(file);
  });
}

// The drawn size of a vector picture: its longer side at 1024 pixels.
export function vectorSize(width: number, height: number): [number, number] {
  const w = width || 1024;
  const h = height || 1024;
  const scale = 1024 / Math.max(w, h);
  return [Math.round(w * scale), Math.round(h * scale)];
}

export function vectorToPng(file: Blob): Promise<string> {
  const url = URL.createObjectURL(file);
  return new Promise<string>((resolve, reject) => {
    const img = new Image();
    img.onload = () => {
      try {
        const [w, h] = vectorSize(img.naturalWidth, img.naturalHeight);
        const canvas = document.createElement("canvas");
        canvas.width = w;
        canvas.height = h;
        canvas.getContext("2d")!.drawImage(img, 0, 0, w, h);
        resolve(canvas.toDataURL("image/png"));
      } catch {
        reject(new Error("That SVG couldn't be drawn."));
      }
    };
    img.onerror = () => reject(new Error("That SVG couldn't be drawn."));
    img.src = url;
  }).finally(() => URL.revokeObjectURL(url));
}
