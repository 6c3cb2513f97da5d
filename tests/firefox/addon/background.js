// Talks to the native helper the way the Quillmere add-on does: over one port, hello,
// an FTP session on the test's server, a listing and a download whose bytes it hashes.
// Its results leave the browser through the helper itself, as an upload to the same
// server (result.part, then renamed to result.json once it is whole), with what the
// stranger add-on reported about its own attempt. The test writes config.json into
// this add-on's folder: {"port": FTP port, "file": path to download, "stranger": ID}.
const HOST = "com.tavik.quillmere_helper";

// Registered at once, so that a report that comes before config.json is read is kept.
const reports = new Map();
const reported = new Map();
browser.runtime.onMessageExternal.addListener((message, sender) => {
  reports.set(sender.id, message);
  const waiter = reported.get(sender.id);
  if (waiter) waiter(message);
  return Promise.resolve("heard");
});

function reportOf(id, ms) {
  if (reports.has(id)) return Promise.resolve(reports.get(id));
  return new Promise((resolve) => {
    reported.set(id, resolve);
    setTimeout(() => resolve({ error: `no report from ${id} within ${ms} ms` }), ms);
  });
}

let port = null;
let nextId = 1;
const waiting = new Map();

function openPort() {
  port = browser.runtime.connectNative(HOST);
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
  port.onDisconnect.addListener((p) => {
    const error = p.error ? p.error.message : "disconnected";
    console.error(`quillmere test add-on: the port closed: ${error}`);
    for (const request of waiting.values()) request.resolve({ error });
    waiting.clear();
    port = null;
  });
}

function request(message, onEvent) {
  return new Promise((resolve) => {
    if (!port) openPort();
    const id = nextId++;
    waiting.set(id, { resolve, events: [], onEvent });
    port.postMessage({ ...message, id });
  });
}

function decodeBase64(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

function encodeBase64(bytes) {
  let raw = "";
  for (const b of bytes) raw += String.fromCharCode(b);
  return btoa(raw);
}

// A download as the add-on saves one: one credit back per data event, the bytes
// checked by SHA-256.
async function download(session, path) {
  const parts = [];
  let meta = null;
  const result = await request({ op: "read", session, path }, (event) => {
    if (event.event === "meta") meta = event;
    if (event.event === "data") {
      parts.push(decodeBase64(event.b64));
      port.postMessage({ op: "credit", target: event.id, n: 1 });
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
}

// An upload of `text` in one chunk, sent once the helper says it is ready.
function upload(session, path, text) {
  const b64 = encodeBase64(new TextEncoder().encode(text));
  return request({ op: "write", session, path }, (event) => {
    if (event.event !== "ready") return;
    port.postMessage({ op: "chunk", target: event.id, b64 });
    port.postMessage({ op: "end", target: event.id });
  });
}

async function run() {
  const config = await (await fetch(browser.runtime.getURL("config.json"))).json();
  const session = "s1";
  const results = {};
  results.hello = await request({ op: "hello" });
  results.open = await request({
    op: "open", session, kind: "ftp", tls: "none", host: "127.0.0.1", port: config.port,
    user: "user", password: "pass",
  });
  results.list = await request({ op: "list", session, path: "/" });
  results.download = await download(session, config.file);
  results.stranger = await reportOf(config.stranger, 120000);
  console.log(`quillmere test add-on: results ${JSON.stringify(results).slice(0, 2000)}`);

  const sent = await upload(session, "/result.part", JSON.stringify(results));
  if (!sent.reply || !sent.reply.ok) {
    console.error(`quillmere test add-on: the upload failed: ${JSON.stringify(sent)}`);
    return;
  }
  await request({ op: "rename", session, from: "/result.part", to: "/result.json" });
  await request({ op: "close", session });
}

run().catch((e) => console.error(`quillmere test add-on: ${e}`));
