// The projects list: every project as a tile with rename and move-to-Trash, and the cards that
// start a new long-form video or a new shop project. The KestrioShop screen is the same list
// limited to shop projects.
import { useEffect, useState } from "react";
import { ChannelChooser, MODE_LABELS, lastChannel, rememberChannel } from "../channels/chooser";
import { askConfirm, askText, showAlert } from "../lib/dialogs";
import { engineCall } from "../lib/engine";
import { ErrorNote } from "../lib/ErrorNote";
import { brandKitSummary, type KitSummary } from "../lib/forms";
import { formatSize, openChannel, errorText } from "../lib/helpers";

export interface ProjectEntry {
  dir: string;
  name: string;
  mode: string;
  updated: number;
  video: string;
  archived?: boolean;
}

interface DeletePreview {
  name: string;
  trash: string;
  size: number;
  videos: number;
  busy: boolean;
}

const enc = encodeURIComponent;

// The channel a new video goes to: the field, or "My channel" when nothing else is known.
export function chosenChannel(field: string, channels: string[]): string {
  const typed = field.trim();
  if (typed) return typed;
  return channels.every((c) => c === "My channel") ? "My channel" : "";
}

export function trashQuestion(preview: DeletePreview): string {
  const videos = preview.videos === 1 ? "its finished video, " : preview.videos > 1 ? "its finished videos, " : "";
  return (
    `Move "${preview.name}" to the ${preview.trash}?\n\n` +
    `This moves the whole project folder (${formatSize(preview.size)}): ${videos}the voice recordings, ` +
    `the footage copies and the script. You can put it back from the ${preview.trash} until you empty it.\n\n` +
    "Your own clip folders and your library are not touched."
  );
}

// Asks for a new name and stores it; gives the new name, or null when unchanged or refused.
export async function renameProject(dir: string, current: string): Promise<string | null> {
  const name = await askText("New name for this project:", current, "Rename");
  if (!name || name === current) return null;
  try {
    const answer = await engineCall<{ name: string }>("PUT", "/project/name", { dir, name });
    return answer.name;
  } catch (e) {
    await showAlert(errorText(e));
    return null;
  }
}

// Asks, then moves the project folder to the system Trash; true when it was moved.
export async function trashProject(dir: string): Promise<boolean> {
  let preview: DeletePreview;
  try {
    preview = await engineCall<DeletePreview>("GET", `/project/delete?dir=${enc(dir)}`);
  } catch (e) {
    await showAlert(errorText(e));
    return false;
  }
  if (preview.busy) {
    await showAlert(`"${preview.name}" is still working on something. Stop it or let it finish first.`);
    return false;
  }
  if (!(await askConfirm(trashQuestion(preview), `Move to ${preview.trash}`))) return false;
  try {
    await engineCall("POST", "/project/trash", { dir });
    return true;
  } catch (e) {
    await showAlert(errorText(e));
    return false;
  }
}

// The channel's brand-kit line, asked 250 ms after the channel field last changed.
function KitNote({ channel }: { channel: string }) {
  const [summary, setSummary] = useState<KitSummary | null>(null);
  useEffect(() => {
    setSummary(null);
    if (!channel) return;
    let live = true;
    const timer = setTimeout(() => {
      engineCall<KitSummary>("GET", `/channel/kit/summary?channel=${enc(channel)}`)
        .then((s) => live && setSummary(s))
        .catch(() => live && setSummary(null));
    }, 250);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [channel]);
  if (!summary) return null;
  return (
    <p className="kit-note muted small">
      {brandKitSummary(summary)}{" "}
      <button className="linkish" onClick={() => openChannel(summary.channel || channel)}>
        {summary.kit ? "Edit" : "Set one up"}
      </button>
    </p>
  );
}

interface ProjectsListProps {
  onOpen: (dir: string, mode: string) => void;
  only?: "shop";
}

export function ProjectsList({ onOpen, only }: ProjectsListProps) {
  const shop = only === "shop";
  const [entries, setEntries] = useState<ProjectEntry[] | null>(null);
  const [root, setRoot] = useState("");
  const [title, setTitle] = useState("");
  const [channel, setChannel] = useState("");
  const [channels, setChannels] = useState<string[]>([]);
  const [error, setError] = useState("");

  useEffect(() => {
    let live = true;
    setEntries(null);
    engineCall<{ channels: string[] }>("GET", "/channels")
      .then((answer) => {
        if (!live) return;
        const known = answer.channels || [];
        setChannels(known);
        const last = lastChannel();
        if (last && known.includes(last)) setChannel(last);
      })
      .catch(() => {});
    engineCall<{ projects: ProjectEntry[]; root: string }>("GET", "/projects")
      .then((answer) => {
        if (!live) return;
        setRoot(answer.root || "");
        setEntries((answer.projects || []).filter((p) => !only || p.mode === only));
      })
      .catch((e) => live && setError(errorText(e)));
    return () => {
      live = false;
    };
  }, [only]);

  const picked = chosenChannel(channel, channels);

  async function createVideo() {
    setError("");
    try {
      const made = await engineCall<{ dir: string }>("POST", "/projects", {
        name: title.trim() || "Untitled",
        mode: "durvex",
        channel: channel.trim(),
      });
      rememberChannel(channel.trim());
      onOpen(made.dir, "durvex");
    } catch (e) {
      setError(errorText(e));
    }
  }

  async function createShop() {
    setError("");
    try {
      const made = await engineCall<{ dir: string }>("POST", "/shop", { name: title.trim() || "Shop videos", channel: channel.trim() });
      onOpen(made.dir, "shop");
    } catch (e) {
      setError(errorText(e));
    }
  }

  async function rename(entry: ProjectEntry) {
    const name = await renameProject(entry.dir, entry.name);
    if (name) setEntries((list) => (list || []).map((p) => (p.dir === entry.dir ? { ...p, name } : p)));
  }

  async function trash(entry: ProjectEntry) {
    if (await trashProject(entry.dir)) setEntries((list) => (list || []).filter((p) => p.dir !== entry.dir));
  }

  return (
    <div className="home">
      <div className="page-head">
        <div>
          <h1>{shop ? "KestrioShop" : "Projects"}</h1>
          <p className="muted small">
            {shop ? "Product videos for TikTok Shop, Reels and Shorts from your own talking takes." : root}
          </p>
        </div>
      </div>
      {!shop && (
        <div className="card new-project">
          <h2>New Kestrio video</h2>
          <p className="muted small">A topic or a script in, a narrated, captioned video out.</p>
          <div className="row">
            <input
              placeholder="Working title"
              value={title}
              onChange={(e) => setTitle(e.target.value)}
              onKeyDown={(e) => e.key === "Enter" && createVideo()}
            />
            <ChannelChooser className="channel-in" value={channel} channels={channels} onPick={setChannel} />
            <button onClick={createVideo}>Create</button>
          </div>
          {picked && <KitNote channel={picked} />}
        </div>
      )}
      <div className="card new-project">
        <h2>
          New KestrioShop videos <span className="tag">TikTok Shop</span>
        </h2>
        <p className="muted small">
          Your raw talking takes in, several finished vertical videos out (TikTok Shop, Reels, Shorts): best takes, pauses
          cut, your price tags and call to action on top.
        </p>
        <div className="row">
          {shop && <input placeholder="Product or project name" value={title} onChange={(e) => setTitle(e.target.value)} />}
          <button onClick={createShop}>Create KestrioShop project</button>
        </div>
      </div>
      <ErrorNote message={error} />
      {entries === null ? (
        !error && <p className="muted">Loading…</p>
      ) : entries.length === 0 ? (
        <p className="muted">{shop ? "No KestrioShop projects yet." : "No projects yet."}</p>
      ) : (
        <div className="project-grid">
          {entries.map((p) => (
            <div key={p.dir} className="project-tile">
              <button className="project-card" onClick={() => onOpen(p.dir, p.mode)}>
                <span className="tag">{MODE_LABELS[p.mode] || p.mode}</span>
                <b className="name">{p.name}</b>
                <span className="muted small">{new Date(p.updated * 1000).toLocaleString()}</span>
                {p.video && <span className="good small">● video ready</span>}
              </button>
              <div className="project-actions">
                <button className="linkish" onClick={() => rename(p)}>
                  Rename
                </button>
                <button className="linkish danger" onClick={() => trash(p)}>
                  Delete…
                </button>
              </div>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
