// Drives headless Chromium through its DevTools protocol over the debugging
// pipe (file descriptors 3 and 4), with nothing but Node's own modules.
//
//   node cdp_driver.js <chromium> <profile dir> <steps.json>
//
// steps.json is a list run in order:
//   {"goto": url}                      navigates the page
//   {"wait": expr, "timeout": ms}      polls the expression until it is truthy
//   {"eval": expr}                     evaluates it; its value joins the output
// Prints one JSON line {"ok": true, "values": [...]} or {"ok": false, "error": ...}.
"use strict";
const { spawn } = require("node:child_process");
const fs = require("node:fs");

const [chromium, profile, stepsFile] = process.argv.slice(2);
const steps = JSON.parse(fs.readFileSync(stepsFile, "utf8"));

const browser = spawn(chromium, [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
  "--remote-debugging-pipe", `--user-data-dir=${profile}`,
  // Nothing but the server under test is reachable.
  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
  "about:blank",
], { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"] });

const toBrowser = browser.stdio[3];
const fromBrowser = browser.stdio[4];
let nextId = 1;
const pending = new Map();
let buffered = Buffer.alloc(0);
fromBrowser.on("data", (chunk) => {
  buffered = Buffer.concat([buffered, chunk]);
  let end;
  while ((end = buffered.indexOf(0)) >= 0) {
    const message = JSON.parse(buffered.subarray(0, end).toString("utf8"));
    buffered = buffered.subarray(end + 1);
    const waiter = message.id !== undefined && pending.get(message.id);
    if (waiter) {
      pending.delete(message.id);
      if (message.error) waiter.reject(new Error(message.error.message));
      else waiter.resolve(message.result);
    }
  }
});

function send(method, params = {}, sessionId) {
  const id = nextId++;
  const message = { id, method, params };
  if (sessionId) message.sessionId = sessionId;
  toBrowser.write(JSON.stringify(message) + "\0");
  return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function evaluate(session, expression) {
  const r = await send("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true }, session);
  if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description || r.exceptionDetails.text);
  return r.result.value;
}

async function run() {
  const { targetId } = await send("Target.createTarget", { url: "about:blank" });
  const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
  await send("Page.enable", {}, sessionId);
  await send("Runtime.enable", {}, sessionId);
  const values = [];
  for (const step of steps) {
    if (step.goto !== undefined) {
      await send("Page.navigate", { url: step.goto }, sessionId);
    } else if (step.wait !== undefined) {
      const limit = Date.now() + (step.timeout || 10000);
      let last = null;
      for (;;) {
        try {
          if (await evaluate(sessionId, step.wait)) break;
          last = null;
        } catch (e) {
          // A page being replaced has no context for a moment.
          last = e.message;
        }
        if (Date.now() > limit) {
          let where = "";
          try {
            where = await evaluate(sessionId, "location.href + ' | ' + document.body.innerText");
          } catch { /* nothing to show */ }
          throw new Error(`timed out waiting for ${step.wait} (${last || "false"}) at ${where}`);
        }
        await sleep(100);
      }
    } else if (step.eval !== undefined) {
      values.push(await evaluate(sessionId, step.eval));
    }
  }
  return values;
}

const overall = setTimeout(() => finish({ ok: false, error: "driver timed out" }), 60000);

function finish(out) {
  clearTimeout(overall);
  process.stdout.write(JSON.stringify(out) + "\n", () => {
    browser.kill("SIGKILL");
    process.exit(0);
  });
}

run().then((values) => finish({ ok: true, values }), (e) => finish({ ok: false, error: String(e.message || e) }));
