// The standard error line with "Copy details" and "Send to support", and the support form.
import { useState } from "react";
import { SUPPORT_EMAIL } from "../config";
import { engineCall } from "./engine";
import { copyText, reportIdOf, errorText } from "./helpers";

interface ErrorNoteProps {
  message?: string | null;
  report?: string | null;
  className?: string;
  inline?: boolean;
}

export function ErrorNote({ message, report, className = "card error", inline = false }: ErrorNoteProps) {
  const [copying, setCopying] = useState<"idle" | "busy" | "done">("idle");
  const [manual, setManual] = useState<string | null>(null);
  const [support, setSupport] = useState(false);
  if (!message) return null;
  const reportId = report || reportIdOf(message);

  async function copyDetails() {
    setCopying("busy");
    let text: string;
    try {
      const query = `id=${encodeURIComponent(reportId)}&message=${encodeURIComponent(message!.slice(0, 900))}`;
      text = (await engineCall<{ text: string }>("GET", `/diagnostics/report?${query}`)).text;
    } catch {
      text = `Kestrio problem\n${message}`;
    }
    if (await copyText(text)) {
      setManual(null);
      setCopying("done");
      setTimeout(() => setCopying("idle"), 2500);
    } else {
      setManual(text);
      setCopying("idle");
    }
  }

  const Tag = inline ? "span" : "div";
  return (
    <Tag className={`${className} error-note`}>
      <span>{message}</span>
      <button
        className="ghost small-btn"
        disabled={copying === "busy"}
        title="Copies a report you can send to support. Keys and your username are removed."
        onClick={copyDetails}
      >
        {copying === "busy" ? "Copying…" : copying === "done" ? "Copied" : "Copy details"}
      </button>
      <button
        className="ghost small-btn"
        title="Sends this report and recent logs to Kestrio support. Keys and your username are removed."
        onClick={() => setSupport(true)}
      >
        Send to support
      </button>
      {manual !== null && (
        <textarea className="report-text" rows={8} readOnly value={manual} onFocus={(e) => e.currentTarget.select()} />
      )}
      {support && <SupportDialog reportId={reportId} message={message} onClose={() => setSupport(false)} />}
    </Tag>
  );
}

interface SupportDialogProps {
  reportId?: string;
  message?: string;
  onClose: () => void;
}

export function SupportDialog({ reportId = "", message = "", onClose }: SupportDialogProps) {
  const [note, setNote] = useState("");
  const [email, setEmail] = useState("");
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState("");
  const [sent, setSent] = useState<{ ref: string } | null>(null);

  async function send() {
    setBusy(true);
    setFailure("");
    try {
      const answer = await engineCall<{ ok: boolean; message: string; ref?: string }>("POST", "/diagnostics/send", {
        id: reportId,
        message,
        note,
        reply_to: email,
      });
      if (answer.ok) setSent({ ref: answer.ref || "" });
      else setFailure(answer.message);
    } catch (e) {
      setFailure(errorText(e));
    } finally {
      setBusy(false);
    }
  }

  return (
    <div className="modal-back" onClick={onClose}>
      <div className="modal card" role="dialog" aria-label="Send to support" onClick={(e) => e.stopPropagation()}>
        <h2>Send to support</h2>
        {sent ? (
          <>
            <p className="good">Sent to support.</p>
            {sent.ref && (
              <div className="support-code">
                <span>Your support code</span>
                <code className="code">{sent.ref}</code>
                <button className="ghost small-btn" onClick={() => copyText(sent.ref)}>
                  Copy
                </button>
              </div>
            )}
            <p className="muted small">
              Quote this code when you email us, so we find your report straight away. We'll look at it
              {email.trim() ? " and reply by email" : ""}.
            </p>
            <div className="row" style={{ justifyContent: "flex-end" }}>
              <button onClick={onClose}>Done</button>
            </div>
          </>
        ) : (
          <>
            <p className="muted small">
              Sends the app's error log, setup checks and the last lines of recent jobs to {SUPPORT_EMAIL}. Keys,
              scripts and your username are removed first.
            </p>
            {message && (
              <p className="small">
                About: <em>{message.slice(0, 200)}</em>
              </p>
            )}
            <label>
              What happened?
              <textarea
                rows={4}
                placeholder="What you were doing, and what you expected"
                value={note}
                onChange={(e) => setNote(e.target.value)}
              />
            </label>
            <label>
              Your email, if you'd like a reply
              <input type="email" placeholder="optional" value={email} onChange={(e) => setEmail(e.target.value)} />
            </label>
            {failure && <p className="bad small">{failure}</p>}
            <div className="row" style={{ justifyContent: "flex-end" }}>
              <button className="ghost" onClick={onClose}>
                Cancel
              </button>
              <button disabled={busy} onClick={send}>
                {busy ? "Sending…" : "Send"}
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
