// The official TypeScript SDK client doing what bench_mcp measures for the host's client:
// sequential tools/call round trips on the reference server's echo tool over its standard
// streams. Prints one JSON line: {"calls", "mean_us"}.
//
// Usage: node sdk_client.mjs <fixtures folder> <server entry> <warm-up calls> <calls>
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [fixtures, entry, warmUp, calls] = process.argv.slice(2);
const sdk = (file) => pathToFileURL(join(fixtures, "node_modules/@modelcontextprotocol/sdk/dist/esm", file)).href;
const { Client } = await import(sdk("client/index.js"));
const { StdioClientTransport } = await import(sdk("client/stdio.js"));

const client = new Client({ name: "bench", version: "1.0.0" });
await client.connect(new StdioClientTransport({ command: process.execPath, args: [entry, "stdio"], stderr: "ignore" }));

const call = (i) => client.callTool({ name: "echo", arguments: { message: `message ${i}` } });
for (let i = 0; i < Number(warmUp); i++) await call(i);
const start = process.hrtime.bigint();
for (let i = 0; i < Number(calls); i++) {
  const result = await call(i);
  if (result.content[0].text !== `Echo: message ${i}`) throw new Error("unexpected answer");
}
const elapsed = Number(process.hrtime.bigint() - start) / 1000;
await client.close();
process.stdout.write(JSON.stringify({ calls: Number(calls), mean_us: elapsed / Number(calls) }) + "\n");
