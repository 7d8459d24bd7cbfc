// The banner over the screens while something needed is still missing.
import { useEffect, useState } from "react";
import { bannerDismissed, dismissBanner, getSetup, recomputeReady, resetSetupCheck, sharedFirstCheck, type SetupCheck } from "./check";
import { ToolsDownload } from "./ToolsDownload";

export { resetSetupCheck };

const POLL_MS = 15000;
const ITEMS: [keyof SetupCheck, string][] = [
  ["llm", "AI writer"],
  ["voiceover", "Voice"],
  ["ffmpeg", "Video tools"],
  ["whisper", "Speech-to-text (for captions)"],
];

function needsTools(c: SetupCheck): boolean {
  return !c.models.ok || !c.ffmpeg.ok || !c.whisper.ok;
}

export function SetupBanner({ onFix, onHelp }: { onFix: () => void; onHelp: () => void }) {
  const [check, setCheck] = useState<SetupCheck | null>(null);
  const [hidden, setHidden] = useState(bannerDismissed());

  useEffect(() => {
    let live = true;
    sharedFirstCheck().then((c) => live && setCheck(c));
    return () => {
      live = false;
    };
  }, []);

  const polling = !!check && !check.ready && needsTools(check);
  useEffect(() => {
    if (!polling) return;
    const timer = setInterval(() => {
      getSetup("0")
        .then((poll) => setCheck((c) => (c ? recomputeReady(c, poll) : c)))
        .catch(() => {});
    }, POLL_MS);
    return () => clearInterval(timer);
  }, [polling]);

  if (!check || check.ready || hidden) return null;

  const shown = ITEMS.filter(([key]) => {
    const item = check[key] as { ok: boolean } | undefined;
    return item && !item.ok;
  });
  const download = needsTools(check);
  const n = shown.length;
  const title = download
    ? "Kestrio needs a one-time download before your next video"
    : n === 1
      ? "1 thing needs attention before your next video"
      : `${n} things need attention before your next video`;

  const fix = () => {
    resetSetupCheck();
    onFix();
  };
  const downloaded = () => {
    resetSetupCheck();
    setTimeout(() => {
      getSetup("0")
        .then(setCheck)
        .catch(() => {});
    }, 300);
  };

  return (
    <div className="setup-banner">
      <b>{title}</b>
      <ul>
        {shown.map(([key, name]) => (
          <li key={key}>
            <b>{name}:</b> {(check[key] as { message: string }).message}
          </li>
        ))}
        {!check.models.ok && (
          <li>
            <b>Downloads:</b> speech-to-text (for captions) and the picture matcher (finds footage) haven't been
            downloaded yet.
          </li>
        )}
      </ul>
      <div className="row">
        {download && <ToolsDownload label="Download now" onDone={downloaded} />}
        <button className="ghost" onClick={fix}>
          {download ? "Settings" : "Fix it"}
        </button>
        <button className="ghost" onClick={onHelp}>
          Get help
        </button>
        <button
          className="ghost"
          onClick={() => {
            dismissBanner();
            setHidden(true);
          }}
        >
          Not now
        </button>
      </div>
    </div>
  );
}
