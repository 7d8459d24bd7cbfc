// The engine's setup check and the one pending first check that every setup banner shares.
import { engineCall } from "../lib/engine";

export interface CheckItem {
  ok: boolean;
  message: string;
  fix?: string;
  help?: string;
  download?: boolean;
}

export interface ModelsCheck {
  ok: boolean;
  size: number;
  tools_size: number;
  missing: { label: string; plain: string }[];
}

export interface SetupCheck {
  ffmpeg: CheckItem;
  whisper: CheckItem;
  llm?: CheckItem;
  voiceover?: CheckItem;
  models: ModelsCheck;
  ready: boolean;
  done: boolean;
}

export function getSetup(test: "0" | "1" | null): Promise<SetupCheck> {
  return engineCall<SetupCheck>("GET", test === null ? "/setup" : `/setup?test=${test}`);
}

let firstCheck: Promise<SetupCheck | null> | null = null;
let dismissed = false;

export function sharedFirstCheck(): Promise<SetupCheck | null> {
  if (!firstCheck) firstCheck = getSetup("1").catch(() => null);
  return firstCheck;
}

export function resetSetupCheck(): void {
  firstCheck = null;
}

export function bannerDismissed(): boolean {
  return dismissed;
}

export function dismissBanner(): void {
  dismissed = true;
}

// What is missing, in plain words and for the tooltip.
export function missingLists(models: ModelsCheck | null | undefined): { plain: string; tech: string } {
  if (!models) return { plain: "", tech: "" };
  const plain: string[] = [];
  const tech: string[] = [];
  if (models.tools_size) {
    plain.push("Video tools");
    tech.push("FFmpeg and whisper.cpp");
  }
  for (const m of models.missing || []) {
    const name = m.plain || m.label;
    if (!plain.includes(name)) plain.push(name);
    tech.push(m.label);
  }
  return { plain: plain.join(", "), tech: tech.join(", ") };
}

// The banner's view of a check once it has polled the tools and downloads again.
export function recomputeReady(first: SetupCheck, poll: Pick<SetupCheck, "ffmpeg" | "whisper" | "models">): SetupCheck {
  const next = { ...first, ffmpeg: poll.ffmpeg, whisper: poll.whisper, models: poll.models };
  next.ready =
    next.ffmpeg.ok && next.whisper.ok && next.models.ok && (!next.llm || next.llm.ok) && (!next.voiceover || next.voiceover.ok);
  return next;
}
