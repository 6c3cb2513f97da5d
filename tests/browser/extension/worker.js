// Talks to the native helper the way the Quillmere extension does. The browser test
// calls these functions from outside through the service worker.
const HOST = "com.tavik.quillmere_helper";

// One message, one reply, through chrome.runtime.sendNativeMessage.
globalThis.sendOnce = (message) =>
  new Promise((resolve) => {
    chrome.runtime.sendNativeMessage(HOST, message, (reply) => {
      const error = chrome.runtime.lastError;
      resolve(error ? { error: error.message } : { reply });
    });
  });

// A conversation over one port (chrome.runtime.connectNative): every request is
// answered after its events; downloads are granted credit as their data arrives and
// their bytes are checked by SHA-256 here, as the extension would save them.
let port = null;
let nextId = 1;
const waiting = new Map();

function openPort() {
  port = chrome.runtime.connectNative(HOST);
  port.onMessage.addListener((frame) => {
    const request = waiting.get(frame.id);
    if (!request) return;
    if (frame.event) {
      request.events.push(frame);
      if (request.onEvent) request.onEvent(frame);
      return;
    }
    waiting.delete(frame.id);
    request.resolve({ reply: frame, events: request.events });
  });
  port.onDisconnect.addListener(() => {
    const error = chrome.runtime.lastError ? chrome.runtime.lastError.message : "disconnected";
    for (const request of waiting.values()) request.resolve({ error });
    waiting.clear();
    port = null;
  });
}

globalThis.request = (message, onEvent) =>
  new Promise((resolve) => {
    if (!port) openPort();
    const id = nextId++;
    waiting.set(id, { resolve, events: [], onEvent });
    port.postMessage({ ...message, id });
  });

function decodeBase64(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

globalThis.download = async (session, path, credit) => {
  const parts = [];
  let meta = null;
  let target = null;
  const result = await request({ op: "read", session, path, credit }, (event) => {
    target = event.id;
    if (event.event === "meta") meta = event;
    if (event.event === "data") {
      parts.push(decodeBase64(event.b64));
      port.postMessage({ op: "credit", target, n: 1 });
    }
  });
  const size = parts.reduce((sum, p) => sum + p.length, 0);
  const whole = new Uint8Array(size);
  let at = 0;
  for (const p of parts) {
    whole.set(p, at);
    at += p.length;
  }
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", whole));
  const hex = Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
  return { reply: result.reply, error: result.error, meta, chunks: parts.length, size, sha256: hex };
};

globalThis.disconnect = () => {
  if (port) port.disconnect();
  port = null;
};
