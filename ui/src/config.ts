// Fixed values of the page: the maker's addresses and the development connection.

// The engine the page uses when it is opened in a browser rather than inside the desktop program
// (the engine is then started by hand with PRAMBLE_PORT and PRAMBLE_TOKEN set to these).
export const DEV_ENGINE = {
  port: Number(import.meta.env.VITE_ENGINE_PORT ?? 57391),
  token: String(import.meta.env.VITE_ENGINE_TOKEN ?? "qamplext"),
};

export const SUPPORT_EMAIL = "support@kestrio.app";
export const GUIDE_URL = "https://kestrio.app/guide";
export const VIDEOS_URL = "https://kestrio.app/videos";
export const CRASH_SERVICE = "Kestrio's crash-report service";
export const OLLAMA_DOWNLOAD_URL = "https://ollama.com/download";
