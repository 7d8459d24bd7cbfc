// The page side of the desktop program: present only when the page runs inside it.
interface DesktopBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: { event: string; payload: unknown }) => void): () => void;
}

declare global {
  interface Window {
    __KESTRIO__?: DesktopBridge;
  }
}

export function inDesktop(): boolean {
  return typeof window !== "undefined" && window.__KESTRIO__ !== undefined;
}

export function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = window.__KESTRIO__;
  if (!bridge) return Promise.reject(new Error("Not running inside the Kestrio app."));
  return bridge.invoke(cmd, args) as Promise<T>;
}

// Listens to a program event; returns the function that stops listening.
export function listen<T>(event: string, handler: (payload: T) => void): () => void {
  const bridge = window.__KESTRIO__;
  if (!bridge) return () => {};
  return bridge.listen(event, (e) => handler(e.payload as T));
}

// Hands a web, mail or phone address to the system's own program.
export function openExternal(url: string): Promise<void> {
  return invoke<void>("open_url", { url });
}
