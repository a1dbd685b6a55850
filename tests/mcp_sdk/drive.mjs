// Drives the program's MCP server with the official MCP TypeScript SDK
// client, as agent applications do, and prints what the client saw: one
// JSON line per step, then one line with the server's exit and stderr.
//
// Usage: node drive.mjs PLAN.json
// PLAN: {"command": path, "args": [...], "env": {...},
//        or, for a server already listening: {"url": ".../mcp", "headers": {...}},
//        "steps": [{"op": "list"},
//                  {"op": "call", "name": tool, "arguments": {...},
//                   "timeoutMs": n, "async": true, "tag": "label"},
//                  {"op": "wait"}, {"op": "sleep", "ms": n},
//                  {"op": "close"}  closes the client now, as an agent
//                     application does on exit, calls still pending (over
//                     stdio: end of input, SIGTERM 2 s later, SIGKILL 2 s
//                     after that),
//                  {"op": "barrier", "dir": path, "count": n, "timeoutMs": n}
//                     leaves a file in "dir" and waits (session still
//                     open) until "count" files are there; gives
//                     {"reached": true|false},
//                  HTTP only:
//                  {"op": "terminate"}  ends the session (DELETE),
//                  {"op": "fetch", "method": m, "headers": {...}, "body": text,
//                   "session": true, "abortMs": n}
//                     a request of its own to the URL, with the session id
//                     of this client (also after "terminate") when
//                     "session"; gives {"status", "body"} or, when aborted
//                     after "abortMs", {"aborted": true}.]}
// An "async" call or fetch starts and is awaited by the next "wait" (or at
// the end); its line is printed when it settles.
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const plan = JSON.parse(readFileSync(process.argv[2], "utf8"));
const out = (record) => process.stdout.write(JSON.stringify(record) + "\n");

const transport = plan.url
  ? new StreamableHTTPClientTransport(new URL(plan.url), { requestInit: { headers: plan.headers ?? {} } })
  : new StdioClientTransport({
      command: plan.command,
      args: plan.args ?? [],
      env: plan.env ?? {},
      stderr: "pipe",
    });
let sessionId = null;

async function rawFetch(step) {
  const headers = { ...(step.headers ?? {}) };
  if (step.session && sessionId) headers["mcp-session-id"] = sessionId;
  const abort = new AbortController();
  const timer = step.abortMs !== undefined ? setTimeout(() => abort.abort(), step.abortMs) : null;
  try {
    const response = await fetch(plan.url, { method: step.method ?? "POST", headers, body: step.body, signal: abort.signal });
    const body = await response.text();
    return { status: response.status, body, headers: Object.fromEntries(response.headers) };
  } catch (error) {
    if (abort.signal.aborted) return { aborted: true };
    throw error;
  } finally {
    if (timer) clearTimeout(timer);
  }
}
let stderr = "";
transport.stderr?.on("data", (chunk) => (stderr += chunk));
let exit = null;
let child;  // the server process, kept past a "close" step

const client = new Client({ name: plan.clientName ?? "sdk-interop-test", version: "1.0.0" });
const pending = [];

function settle(step, promise) {
  return promise.then(
    (result) => out({ step: step.tag ?? step.op, name: step.name, result }),
    (error) => out({ step: step.tag ?? step.op, name: step.name, error: { code: error.code ?? null, message: String(error.message) } }),
  );
}

try {
  await client.connect(transport);
  sessionId = transport.sessionId ?? null;
  out({ step: "connect", server: client.getServerVersion(), capabilities: client.getServerCapabilities(),
        session: sessionId !== null });
  child = transport._process;
  child?.on("exit", (code, signal) => (exit = { code, signal }));
  for (const step of plan.steps) {
    if (step.op === "list") {
      await settle(step, client.listTools());
    } else if (step.op === "call") {
      const call = client.callTool({ name: step.name, arguments: step.arguments ?? {} }, undefined, {
        timeout: step.timeoutMs ?? 240000,
      });
      if (step.async) pending.push(settle(step, call));
      else await settle(step, call);
    } else if (step.op === "wait") {
      await Promise.all(pending.splice(0));
    } else if (step.op === "terminate") {
      await settle(step, transport.terminateSession().then(() => ({ terminated: true })));
    } else if (step.op === "fetch") {
      if (step.async) pending.push(settle(step, rawFetch(step)));
      else await settle(step, rawFetch(step));
    } else if (step.op === "barrier") {
      mkdirSync(step.dir, { recursive: true });
      writeFileSync(`${step.dir}/${process.pid}`, "");
      const until = Date.now() + (step.timeoutMs ?? 20000);
      while (readdirSync(step.dir).length < step.count && Date.now() < until) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      out({ step: step.tag ?? step.op, result: { reached: readdirSync(step.dir).length >= step.count } });
    } else if (step.op === "close") {
      await client.close();
    } else if (step.op === "sleep") {
      await new Promise((resolve) => setTimeout(resolve, step.ms));
    }
  }
  await Promise.all(pending.splice(0));
} catch (error) {
  out({ step: "failure", error: { code: error.code ?? null, message: String(error.message) } });
}
child ??= transport._process;
await client.close();
if (child && exit === null) {
  await new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once("exit", resolve);
    setTimeout(resolve, 5000);
  });
  exit = { code: child.exitCode, signal: child.signalCode };
}
out({ step: "end", exit, stderr });
