// Drives the program's MCP server with the official MCP TypeScript SDK
// client, as agent applications do, and prints what the client saw: one
// JSON line per step, then one line with the server's exit and stderr.
//
// Usage: node drive.mjs PLAN.json
// PLAN: {"command": path, "args": [...], "env": {...},
//        "steps": [{"op": "list"},
//                  {"op": "call", "name": tool, "arguments": {...},
//                   "timeoutMs": n, "async": true, "tag": "label"},
//                  {"op": "wait"}, {"op": "sleep", "ms": n}]}
// An "async" call starts and is awaited by the next "wait" (or at the end);
// its line is printed when it settles.
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const plan = JSON.parse(readFileSync(process.argv[2], "utf8"));
const out = (record) => process.stdout.write(JSON.stringify(record) + "\n");

const transport = new StdioClientTransport({
  command: plan.command,
  args: plan.args ?? [],
  env: plan.env ?? {},
  stderr: "pipe",
});
let stderr = "";
transport.stderr?.on("data", (chunk) => (stderr += chunk));
let exit = null;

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
  out({ step: "connect", server: client.getServerVersion(), capabilities: client.getServerCapabilities() });
  transport._process?.on("exit", (code, signal) => (exit = { code, signal }));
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
    } else if (step.op === "sleep") {
      await new Promise((resolve) => setTimeout(resolve, step.ms));
    }
  }
  await Promise.all(pending.splice(0));
} catch (error) {
  out({ step: "failure", error: { code: error.code ?? null, message: String(error.message) } });
}
const child = transport._process;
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
