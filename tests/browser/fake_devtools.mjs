// A stand-in for the DevTools tool server: speaks MCP over its standard streams and records
// every start (process id, arguments after the log path, working folder) in the log file named
// by its first argument. The working folder's name picks a behaviour: "noschema" lists a tool
// without an input schema, "repeat" repeats a page cursor; otherwise two pages of tools. The
// tool "slow" never answers.
import { appendFileSync } from "node:fs";
import { basename } from "node:path";
import { createInterface } from "node:readline";

const log = process.argv[2];
appendFileSync(log, JSON.stringify({ pid: process.pid, argv: process.argv.slice(3), cwd: process.cwd() }) + "\n");
const mode = basename(process.cwd());
const send = (message) => process.stdout.write(JSON.stringify({ jsonrpc: "2.0", ...message }) + "\n");
const schema = { type: "object", properties: {} };

function list(cursor) {
  if (mode === "noschema") return { tools: [{ name: "list_pages" }] };
  if (mode === "repeat") return { tools: [{ name: `t${cursor ?? 0}`, inputSchema: schema }], nextCursor: "again" };
  if (!cursor) return { tools: [{ name: "list_pages", inputSchema: schema }], nextCursor: "p2" };
  return { tools: [{ name: "click", description: "Clicks", inputSchema: schema }], nextCursor: "" };
}

createInterface({ input: process.stdin }).on("line", (line) => {
  const message = JSON.parse(line);
  if (message.id === undefined) return;
  if (message.method === "initialize") {
    send({ id: message.id, result: { protocolVersion: "2025-06-18", capabilities: { tools: {} }, serverInfo: { name: "fake" } } });
  } else if (message.method === "tools/list") {
    send({ id: message.id, result: list(message.params?.cursor) });
  } else if (message.method === "tools/call") {
    if (message.params.name === "slow") return;
    send({ id: message.id, result: { content: [{ type: "text", text: JSON.stringify(message.params) }] } });
  } else {
    send({ id: message.id, error: { code: -32601, message: "Method not found" } });
  }
});
