// The official TypeScript SDK client doing what bench_mcp measures for the host's client, with
// the reference server over its standard streams. Prints one JSON line.
//
// Usage:
//   node sdk_client.mjs <fixtures folder> <server entry> <warm-up calls> <calls>
//     sequential tools/call round trips on the echo tool in one session: {"calls", "mean_us"}
//   node sdk_client.mjs <fixtures folder> <server entry> one-shot <runs>
//   node sdk_client.mjs <fixtures folder> <server entry> discover <runs>
//     <runs> times, one after another: start the server, initialize, call "echo" once (or list
//     every tool, page by page), close (which stops the server); each timed from the start of
//     the server to the end of the close: {"runs", "ms": [...]}
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [fixtures, entry, mode, count] = process.argv.slice(2);
const sdk = (file) => pathToFileURL(join(fixtures, "node_modules/@modelcontextprotocol/sdk/dist/esm", file)).href;
const { Client } = await import(sdk("client/index.js"));
const { StdioClientTransport } = await import(sdk("client/stdio.js"));

const connect = async () => {
  const client = new Client({ name: "bench", version: "1.0.0" });
  await client.connect(new StdioClientTransport({ command: process.execPath, args: [entry, "stdio"], stderr: "ignore" }));
  return client;
};

if (mode === "one-shot" || mode === "discover") {
  const ms = [];
  for (let run = 0; run < Number(count); run++) {
    const start = process.hrtime.bigint();
    const client = await connect();
    if (mode === "one-shot") {
      const result = await client.callTool({ name: "echo", arguments: { message: "one-shot" } });
      if (result.content[0].text !== "Echo: one-shot") throw new Error("unexpected answer");
    } else {
      let cursor;
      let tools = 0;
      do {
        const page = await client.listTools(cursor === undefined ? {} : { cursor });
        tools += page.tools.length;
        cursor = page.nextCursor;
      } while (cursor !== undefined);
      if (tools === 0) throw new Error("no tools");
    }
    await client.close();
    ms.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  process.stdout.write(JSON.stringify({ runs: ms.length, ms }) + "\n");
} else {
  const [warmUp, calls] = [mode, count];
  const client = await connect();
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
}
