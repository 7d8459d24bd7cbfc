// Small helpers that several screens share.
import { engineCall } from "./engine";

export interface JobView {
  id: string;
  kind?: string;
  status: string;
  stage?: string;
  fraction?: number;
  title?: string;
  result?: unknown;
  error?: string;
  report?: string;
  log?: string[];
}

// The sentence of a failed request or job: the engine's own text, or the error as text.
export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export function jobRunning(view: JobView | null | undefined): boolean {
  return !!view && (view.status === "queued" || view.status === "running");
}

// The six-character diagnostics report number after the first "Report ", or "".
export function reportIdOf(text: string): string {
  const at = (text || "").indexOf("Report ");
  if (at < 0) return "";
  const rest = text.slice(at + 7);
  return /^[0-9A-F]{6}\b/.test(rest) ? rest.slice(0, 6) : "";
}

export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    try {
      const area = document.createElement("textarea");
      area.value = text;
      area.style.position = "fixed";
      area.style.opacity = "0";
      document.body.appendChild(area);
      area.select();
      const ok = document.execCommand("copy");
      area.remove();
      return ok;
    } catch {
      return false;
    }
  }
}

export function formatSize(n: number): string {
  const gb = 1024 ** 3;
  const mb = 1024 ** 2;
  if (n >= gb) return `${(n / gb).toFixed(1)} GB`;
  if (n >= mb) return `${Math.round(n / mb)} MB`;
  return `${Math.max(0, Math.round(n / 1024))} KB`;
}

export async function pickFolder(prompt: string): Promise<string | null> {
  const answer = await engineCall<{ path: string | null }>("POST", "/storage/pick-folder", { prompt });
  return answer.path ?? null;
}

function platformText(): string {
  if (typeof navigator === "undefined") return "";
  return `${navigator.platform || ""} ${navigator.userAgent || ""}`;
}

export const IS_MAC = /mac|iphone|ipad/i.test(platformText());
export const revealLabel = IS_MAC ? "Show in Finder" : "Show in Explorer";
export const undoKeysLabel = IS_MAC ? "⌘Z" : "Ctrl+Z";
export const redoKeysLabel = IS_MAC ? "⇧⌘Z" : "Ctrl+Shift+Z";
export const deleteKeyLabel = IS_MAC ? "⌫" : "Backspace";

export function openChannel(name?: string): void {
  window.dispatchEvent(new CustomEvent("ks-open-channel", { detail: name || undefined }));
}

export function profileChanged(): void {
  window.dispatchEvent(new CustomEvent("ks-profile"));
}
