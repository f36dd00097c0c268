// The page's one worker: runs the WebAssembly reversal off the page's thread, one file at a time.
// The page prepends the emscripten module's script (kestrine.js) and posts the module's bytes
// first, so that a worker started again after a cancel needs nothing from the network.
"use strict";

let ready = null;

self.onmessage = async (event) => {
  const message = event.data;
  if (message.type === "init") {
    ready = KestrineModule({ wasmBinary: message.wasm });
    await ready;
    self.postMessage({ type: "ready" });
    return;
  }
  if (message.type !== "reverse") return;
  const { id, name, bytes, options } = message;
  const kestrine = await ready;
  kestrine.onProgress = (done, total) => self.postMessage({ type: "progress", id, done, total });
  const source = new Uint8Array(bytes);
  const started = performance.now();
  const at = kestrine._kestrine_source(source.length) >>> 0;
  if (!at && source.length) {
    self.postMessage({ type: "failed", id, failure: 3, error: name + ": out of memory" });
    return;
  }
  kestrine.HEAPU8.set(source, at);
  const outcome = kestrine.ccall(
    "kestrine_reverse", "number",
    ["string", "number", "number", "number", "number", "number"],
    [name, options.faithful ? 1 : 0, options.pingpong ? 1 : 0, options.loop,
     options.memoryLimit || 0, options.maxPixels || 0]);
  const milliseconds = performance.now() - started;
  const frames = kestrine._kestrine_frames();
  if (outcome === 0) {
    const start = kestrine._kestrine_output() >>> 0;
    const output = kestrine.HEAPU8.slice(start, start + (kestrine._kestrine_output_size() >>> 0));
    kestrine._kestrine_release();
    self.postMessage({ type: "done", id, frames, milliseconds, bytes: output.buffer },
                     [output.buffer]);
  } else {
    const error = kestrine.UTF8ToString(kestrine._kestrine_error());
    const failure = kestrine._kestrine_failure();
    kestrine._kestrine_release();
    self.postMessage({ type: outcome === 1 ? "cancelled" : "failed", id, frames, failure, error });
  }
};
