// The engine's step-by-step guides for getting a service's key: asked once per page life, and shown
// the same way by the first-run setup and the service cards.
import { engineCall } from "../lib/engine";

export interface KeyGuide {
  open?: string;
  minutes?: number;
  cost?: string;
  steps?: string[];
}

let guidesPending: Promise<Record<string, KeyGuide>> | null = null;

// The guides by provider id; a failed request counts as none for the rest of the page's life.
export function keyGuides(): Promise<Record<string, KeyGuide>> {
  if (!guidesPending) {
    guidesPending = engineCall<{ guides: Record<string, KeyGuide> }>("GET", "/keys/guides")
      .then((a) => a.guides || {})
      .catch(() => ({}));
  }
  return guidesPending;
}

// How long it takes and what it costs, the numbered steps and, with `withLink`, the key page.
export function KeyGuideSteps({ guide, withLink = false }: { guide: KeyGuide; withLink?: boolean }) {
  return (
    <div className="key-guide">
      <p className="small">
        About {guide.minutes} minutes. {guide.cost}
      </p>
      <ol>
        {(guide.steps || []).map((s, i) => (
          <li key={i}>{s}</li>
        ))}
      </ol>
      {withLink && guide.open && (
        <a href={guide.open} target="_blank" rel="noreferrer">
          Open the key page ↗
        </a>
      )}
    </div>
  );
}
