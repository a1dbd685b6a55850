// The reference server of bench/mcp: the balance tool over MCP streamable
// HTTP, built the way the official MCP TypeScript SDK's examples build one
// (McpServer + StreamableHTTPServerTransport, one pair per session), on the
// same backend as ours. Each session keeps the bearer token that opened it
// and calls kelu.Mobile/Balances with it over one shared gRPC channel.
//
// Usage: node server.mjs --backend HOST:PORT --proto kelu.proto [--port P]
//                        [--json-response]
// Listens on 127.0.0.1 (port 0 by default) and prints its port on stdout.
// Answers POSTed requests with an event stream, the SDK's default, or with
// --json-response as one JSON body.
import http from "node:http";
import { randomUUID } from "node:crypto";
import { parseArgs } from "node:util";
import grpc from "@grpc/grpc-js";
import protoLoader from "@grpc/proto-loader";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";

const { values: options } = parseArgs({
  options: {
    backend: { type: "string" },
    proto: { type: "string" },
    port: { type: "string", default: "0" },
    "json-response": { type: "boolean", default: false },
  },
});
if (!options.backend || !options.proto) {
  process.stderr.write("usage: node server.mjs --backend HOST:PORT --proto kelu.proto [--port P] [--json-response]\n");
  process.exit(2);
}

// 64-bit amounts as decimal texts: no rounding through doubles.
const definition = protoLoader.loadSync(options.proto, { keepCase: true, longs: String, defaults: true });
const kelu = grpc.loadPackageDefinition(definition).kelu;
const backend = new kelu.Mobile(options.backend, grpc.credentials.createInsecure(), {
  "grpc.primary_user_agent": "MirelonPay/mcp-remote/0.1.0",
});

function balances(token) {
  const metadata = new grpc.Metadata();
  metadata.set("auth-user", token);
  metadata.set("x-mobile-platform", "cli");
  metadata.set("x-mobile-version", "0.1.0/1");
  metadata.set("x-client-mode", "mcp-remote");
  metadata.set("x-client-request-id", randomUUID());
  return new Promise((resolve, reject) =>
    backend.Balances({}, metadata, (error, response) => (error ? reject(error) : resolve(response))),
  );
}

function sessionServer(token) {
  const server = new McpServer({ name: "mirelon-pay-reference", version: "0.1.0" });
  server.registerTool("mirelonpay_balance", { description: "Read available balance in cents." }, async () => {
    const answer = await balances(token);
    const cents = answer.available_cents !== "0" ? answer.available_cents : answer.cents;
    const text = `{"command":"balance","data":{"available_cents":${cents}}}`;
    return { content: [{ type: "text", text }], isError: false };
  });
  return server;
}

// A bearer token of JWT form (three dot-separated segments), or null.
function bearerToken(header) {
  if (typeof header !== "string" || !/^bearer /i.test(header)) return null;
  const token = header.slice(7).trim();
  return token && token.split(".").length === 3 ? token : null;
}

const sessions = new Map(); // session id -> { transport, token }

async function handle(req, res) {
  const token = bearerToken(req.headers.authorization);
  if (!token) return res.writeHead(401).end();
  if (new URL(req.url, "http://localhost").pathname !== "/mcp") return res.writeHead(404).end();

  const sessionId = req.headers["mcp-session-id"];
  if (sessionId !== undefined) {
    const session = sessions.get(sessionId);
    if (!session) return res.writeHead(404).end("Not Found: Session not found");
    if (session.token !== token) return res.writeHead(401).end();
    return session.transport.handleRequest(req, res);
  }
  // No session yet: the transport accepts only an initialize request here.
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    enableJsonResponse: options["json-response"],
    onsessioninitialized: (id) => sessions.set(id, { transport, token }),
  });
  transport.onclose = () => transport.sessionId && sessions.delete(transport.sessionId);
  await sessionServer(token).connect(transport);
  return transport.handleRequest(req, res);
}

const server = http.createServer((req, res) => {
  handle(req, res).catch((error) => {
    if (!res.headersSent) res.writeHead(500).end(String(error?.message ?? error));
    else res.end();
  });
});
server.listen(Number(options.port), "127.0.0.1", () => {
  process.stdout.write(`${server.address().port}\n`);
});
