// Drives headless Chromium for tests/test_browser.py: loads the unpacked test
// extensions, then runs the steps it reads as JSON on standard input, each a call of
// a function in one extension's service worker, and prints their results as one
// JSON array. Usage: node drive.mjs USER_DATA_DIR EXTENSION_DIR...
import { chromium } from "playwright-core";

const [userDataDir, ...extensionDirs] = process.argv.slice(2);
const chromiumPath = process.env.CHROMIUM || "/usr/lib/chromium/chromium";

async function readStdin() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return JSON.parse(Buffer.concat(chunks).toString("utf8"));
}

async function workerOf(context, id) {
  const prefix = `chrome-extension://${id}/`;
  for (;;) {
    const found = context.serviceWorkers().find((w) => w.url().startsWith(prefix));
    if (found) return found;
    await context.waitForEvent("serviceworker", { timeout: 30000 });
  }
}

const steps = await readStdin();
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: chromiumPath,
  headless: false,
  ignoreDefaultArgs: ["--disable-extensions"],
  args: [
    "--headless=new",
    "--no-sandbox",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-gpu",
    `--disable-extensions-except=${extensionDirs.join(",")}`,
    `--load-extension=${extensionDirs.join(",")}`,
  ],
});
const results = [];
try {
  for (const step of steps) {
    const worker = await workerOf(context, step.extension);
    const result = await worker.evaluate(
      ([name, args]) => globalThis[name](...args),
      [step.call, step.args || []],
    );
    results.push(result ?? null);
  }
} finally {
  await context.close();
}
process.stdout.write(JSON.stringify(results));
