// An extension the helper was not set up for: it only tries to reach the helper.
globalThis.sendOnce = (message) =>
  new Promise((resolve) => {
    chrome.runtime.sendNativeMessage("com.tavik.quillmere_helper", message, (reply) => {
      const error = chrome.runtime.lastError;
      resolve(error ? { error: error.message } : { reply });
    });
  });
