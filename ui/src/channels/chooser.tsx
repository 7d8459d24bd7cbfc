// The channel pieces other screens use: the remembered last channel, the channel chooser of the
// new-video form and the labels of project modes.
import { useEffect, useRef, useState } from "react";

export const MODE_LABELS: Record<string, string> = {
  durvex: "Kestrio",
  shop: "KestrioShop",
  snarble: "KestrioTrell",
};

const LAST_CHANNEL = "ks.lastChannel";
// No channel name can hold a NUL, so this value can't collide with a real channel.
const NEW_CHANNEL = "\u0000new";
const CHOOSER_TITLE = "Videos on the same channel never repeat each other's angles, hooks or footage";

export function lastChannel(): string {
  try {
    return window.localStorage.getItem(LAST_CHANNEL) || "";
  } catch {
    return "";
  }
}

export function rememberChannel(name: string): void {
  try {
    window.localStorage.setItem(LAST_CHANNEL, name);
  } catch {
    // A web view without storage just forgets the choice.
  }
}

interface ChannelChooserProps {
  value: string;
  channels: string[];
  onPick: (name: string) => void;
  className?: string;
}

export function ChannelChooser({ value, channels, onPick, className }: ChannelChooserProps) {
  const [typing, setTyping] = useState(false);
  const [text, setText] = useState("");
  const field = useRef<HTMLInputElement>(null);
  // Escape leaves without a pick even if the field reports a blur as it goes.
  const escaped = useRef(false);

  useEffect(() => {
    if (typing) field.current?.focus();
  }, [typing]);

  if (typing) {
    const leave = () => {
      setTyping(false);
      if (escaped.current) return;
      const name = text.trim();
      if (name && name !== value) onPick(name);
    };
    return (
      <input
        ref={field}
        className={className}
        title={CHOOSER_TITLE}
        aria-label="Channel"
        placeholder="New channel name"
        value={text}
        onChange={(e) => setText(e.target.value)}
        onBlur={leave}
        onKeyDown={(e) => {
          if (e.key === "Enter") e.currentTarget.blur();
          if (e.key === "Escape") {
            escaped.current = true;
            setTyping(false);
          }
        }}
      />
    );
  }
  return (
    <select
      className={className}
      title={CHOOSER_TITLE}
      aria-label="Channel"
      value={value}
      onChange={(e) => {
        if (e.target.value === NEW_CHANNEL) {
          escaped.current = false;
          setText("");
          setTyping(true);
        } else onPick(e.target.value);
      }}
    >
      {!value && <option value="">Channel</option>}
      {value && !channels.includes(value) && <option value={value}>{value}</option>}
      {channels.map((name) => (
        <option key={name} value={name}>
          {name}
        </option>
      ))}
      <option value={NEW_CHANNEL}>New channel…</option>
    </select>
  );
}
