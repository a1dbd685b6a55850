// A crowd of agents on one streamable HTTP server: COUNT official MCP SDK
// clients connect at once, each with a token of its own and holding the
// GET event stream the SDK opens once connected; then each calls TOOL
// twice. Prints one JSON line: {"connected": n, "served": n (clients whose
// two calls both succeeded), "errors": [the first few]}.
//
// Usage: node crowd.mjs URL COUNT TOOL
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, countText, tool] = process.argv.slice(2);
const count = Number(countText);
const errors = [];
const note = (i, error) => errors.length < 5 && errors.push(`client ${i}: ${String(error.message ?? error)}`);

const clients = await Promise.all(
  Array.from({ length: count }, async (_, i) => {
    const client = new Client({ name: "sdk-crowd-test", version: "1.0.0" });
    const headers = { Authorization: `Bearer sdk.client.${i}` };
    try {
      await client.connect(new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } }));
      return client;
    } catch (error) {
      note(i, error);
      return null;
    }
  }),
);
// Time for every client's event stream to open.
await new Promise((resolve) => setTimeout(resolve, 500));

const call = async (client) => {
  const result = await client.callTool({ name: tool, arguments: {} });
  if (result.isError) throw new Error(JSON.stringify(result.content));
};
const ok = clients.map(Boolean);
for (let round = 0; round < 2; round++) {
  const outcomes = await Promise.allSettled(clients.map((client, i) => (client ? call(client) : Promise.reject(null))));
  outcomes.forEach((outcome, i) => {
    if (outcome.status === "fulfilled") return;
    ok[i] = false;
    if (outcome.reason) note(i, outcome.reason);
  });
}
const served = ok.filter(Boolean).length;
process.stdout.write(JSON.stringify({ connected: clients.filter(Boolean).length, served, errors }) + "\n");
await Promise.all(clients.map((client) => client?.close()));
