// The app's own confirm, text and alert dialogs: requests wait in one queue and show one at a time.
import { useEffect, useRef, useState } from "react";

interface DialogRequest {
  message: string;
  okLabel: string;
  cancelLabel?: string;
  initial?: string;
  isText: boolean;
  onOk: (text: string) => void;
  onCancel: () => void;
}

let waiting: DialogRequest[] = [];
let hostPush: ((request: DialogRequest) => void) | null = null;

function enqueue(request: DialogRequest): void {
  if (hostPush) hostPush(request);
  else waiting.push(request);
}

export function askConfirm(message: string, okLabel = "OK", cancelLabel = "Cancel"): Promise<boolean> {
  return new Promise((resolve) =>
    enqueue({ message, okLabel, cancelLabel, isText: false, onOk: () => resolve(true), onCancel: () => resolve(false) }),
  );
}

export function askText(message: string, initial = "", okLabel = "OK"): Promise<string | null> {
  return new Promise((resolve) =>
    enqueue({
      message,
      okLabel,
      cancelLabel: "Cancel",
      initial,
      isText: true,
      onOk: (text) => resolve(text.trim() ? text.trim() : null),
      onCancel: () => resolve(null),
    }),
  );
}

export function showAlert(message: string): Promise<void> {
  return new Promise((resolve) =>
    enqueue({ message, okLabel: "OK", isText: false, onOk: () => resolve(), onCancel: () => resolve() }),
  );
}

export function DialogHost() {
  const [queue, setQueue] = useState<DialogRequest[]>([]);
  const [text, setText] = useState("");
  const okRef = useRef<HTMLButtonElement>(null);
  const fieldRef = useRef<HTMLInputElement>(null);
  const current = queue[0];

  useEffect(() => {
    hostPush = (request) => setQueue((q) => [...q, request]);
    if (waiting.length) {
      const early = waiting;
      waiting = [];
      setQueue((q) => [...q, ...early]);
    }
    return () => {
      hostPush = null;
    };
  }, []);

  useEffect(() => {
    if (!current) return;
    setText(current.initial ?? "");
    setTimeout(() => (current.isText ? fieldRef.current?.focus() : okRef.current?.focus()), 0);
  }, [current]);

  const textRef = useRef(text);
  textRef.current = text;

  useEffect(() => {
    if (!current) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        answer(false);
      } else if (e.key === "Enter") {
        e.preventDefault();
        answer(true);
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  });

  function answer(ok: boolean) {
    if (!current) return;
    setQueue((q) => q.slice(1));
    if (ok) current.onOk(textRef.current);
    else current.onCancel();
  }

  if (!current) return null;
  return (
    <div className="modal-back" onClick={() => answer(false)}>
      <div className="modal card" role="dialog" aria-label="Confirm" onClick={(e) => e.stopPropagation()}>
        <p style={{ whiteSpace: "pre-wrap" }}>{current.message}</p>
        {current.isText && <input ref={fieldRef} value={text} onChange={(e) => setText(e.target.value)} />}
        <div className="row" style={{ justifyContent: "flex-end" }}>
          {current.cancelLabel !== undefined && (
            <button className="ghost" onClick={() => answer(false)}>
              {current.cancelLabel}
            </button>
          )}
          <button ref={okRef} onClick={() => answer(true)}>
            {current.okLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
