// The one way the page reaches the engine: its port and token are asked once from the desktop
// program, then every route is called over HTTP with the bearer token.
import { DEV_ENGINE } from "../config";
import { inDesktop, invoke } from "./desktop";

export interface EngineInfo {
  port: number;
  token: string;
}

export interface EngineError extends Error {
  fromEngine: true;
  status?: number;
}

let pending: Promise<EngineInfo> | null = null;

export function engineInfo(): Promise<EngineInfo> {
  if (!pending) {
    pending = inDesktop() ? invoke<EngineInfo>("engine_info") : Promise.resolve({ ...DEV_ENGINE });
  }
  return pending;
}

export function engineError(message: string, status?: number): EngineError {
  const error = new Error(message) as EngineError;
  error.fromEngine = true;
  error.status = status;
  return error;
}

export function isEngineError(e: unknown): boolean {
  return e instanceof Error && (e as Partial<EngineError>).fromEngine === true;
}

export async function engineCall<T = any>(method: "GET" | "POST" | "PUT", path: string, body?: unknown): Promise<T> {
  const { port, token } = await engineInfo();
  const response = await fetch(`http://127.0.0.1:${port}${path}`, {
    method,
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const data = await response.json();
  if (!response.ok) {
    const text = data && typeof data.error === "string" && data.error ? data.error : `Engine error ${response.status}`;
    throw engineError(text, response.status);
  }
  return data as T;
}

const enc = encodeURIComponent;

function base(info: EngineInfo, route: string, query: string): string {
  return `http://127.0.0.1:${info.port}${route}?${query}&token=${enc(info.token)}`;
}

export async function fileUrl(path: string): Promise<string> {
  return base(await engineInfo(), "/files", `path=${enc(path)}`);
}

export async function fileUrlMaker(): Promise<(path: string) => string> {
  const info = await engineInfo();
  return (path) => base(info, "/files", `path=${enc(path)}`);
}

export async function graphicsFrameUrlMaker(dir: string): Promise<(index: number | string, k: number | string) => string> {
  const info = await engineInfo();
  const head = base(info, "/project/graphics/frame", `dir=${enc(dir)}`);
  return (index, k) => `${head}&index=${index}&k=${k}`;
}

export async function projectThumbUrlMaker(dir: string): Promise<(key: string) => string> {
  const info = await engineInfo();
  const head = base(info, "/project/thumb", `dir=${enc(dir)}`);
  return (key) => `${head}&key=${enc(key)}`;
}

export async function reviewFrameUrlMaker(dir: string): Promise<(name: string) => string> {
  const info = await engineInfo();
  const head = base(info, "/project/review/frame", `dir=${enc(dir)}`);
  return (name) => `${head}&name=${enc(name)}`;
}

export async function brainStillUrlMaker(channel: string): Promise<(ref: string, name: string) => string> {
  const info = await engineInfo();
  const head = base(info, "/channel/brain/still", `channel=${enc(channel)}`);
  return (ref, name) => `${head}&ref=${enc(ref)}&name=${enc(name)}`;
}

export async function editorThumbUrlMaker(dir: string): Promise<(item: string, v: number | string) => string> {
  const info = await engineInfo();
  const head = base(info, "/project/editor/thumb", `dir=${enc(dir)}`);
  return (item, v) => `${head}&item=${enc(item)}&v=${enc(String(v))}`;
}
