// An add-on the helper was not set up for: it tries to reach the helper, then tells
// the test add-on what happened (it has no way out of the browser of its own).
const HOST = "com.tavik.quillmere_helper";
const TEST_ADDON = "quillmere-test@example.org";

async function tryHelper() {
  try {
    return { reply: await browser.runtime.sendNativeMessage(HOST, { id: 1, op: "hello" }) };
  } catch (e) {
    return { error: e.message };
  }
}

// The test add-on may still be starting: ask again until it takes the report.
async function report(outcome) {
  for (let attempt = 0; attempt < 300; attempt++) {
    try {
      await browser.runtime.sendMessage(TEST_ADDON, outcome);
      return;
    } catch (e) {
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
  }
}

tryHelper().then(report);
