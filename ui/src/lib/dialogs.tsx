// The app's own confirm, text and alert dialogs: requests wait in one queue and show one at a time.
import { useEffect, useLayoutEffect, useRef, useState } from "react";

interface DialogRequest {
  id: number;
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

let nextId = 0;

function enqueue(partial: Omit<DialogRequest, "id">): void {
  const request = { ...partial, id: ++nextId };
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

  const current = queue[0];
  if (!current) return null;
  const answer = (ok: boolean, text: string) => {
    setQueue((q) => q.slice(1));
    if (ok) current.onOk(text);
    else current.onCancel();
  };
  return <DialogBox key={current.id} request={current} onAnswer={answer} />;
}

// One shown request; a new request mounts a new box, so its text starts from its own initial text.
function DialogBox({ request, onAnswer }: { request: DialogRequest; onAnswer: (ok: boolean, text: string) => void }) {
  const [text, setText] = useState(request.initial ?? "");
  const okRef = useRef<HTMLButtonElement>(null);
  const fieldRef = useRef<HTMLInputElement>(null);
  const answered = useRef(false);
  const textRef = useRef(text);
  textRef.current = text;

  const answer = (ok: boolean) => {
    if (answered.current) return;
    answered.current = true;
    onAnswer(ok, textRef.current);
  };

  // Attached as the dialog is put on screen, before it is painted, so a key pressed the moment the
  // dialog shows is never lost.
  useLayoutEffect(() => {
    (request.isText ? fieldRef.current : okRef.current)?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" || e.key === "Enter") {
        e.preventDefault();
        answer(e.key === "Enter");
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  return (
    <div className="modal-back" onClick={() => answer(false)}>
      <div className="modal card" role="dialog" aria-label="Confirm" onClick={(e) => e.stopPropagation()}>
        <p style={{ whiteSpace: "pre-wrap" }}>{request.message}</p>
        {request.isText && <input ref={fieldRef} value={text} onChange={(e) => setText(e.target.value)} />}
        <div className="row" style={{ justifyContent: "flex-end" }}>
          {request.cancelLabel !== undefined && (
            <button className="ghost" onClick={() => answer(false)}>
              {request.cancelLabel}
            </button>
          )}
          <button ref={okRef} onClick={() => answer(true)}>
            {request.okLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
