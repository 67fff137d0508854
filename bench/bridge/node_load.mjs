// A load client on Node's own HTTP client, as the local coding tools that call the relay use
// it: worker threads, each with an http.Agent that keeps its connections alive, each
// connection sending its next request as soon as the answer to the last one has ended.
//
// Reads commands from standard input, one a line, and answers each with one line of JSON:
//   round <port> <kind> <milliseconds>
//     kind "stream": POST /api/v1/chat/completions?mode=stream4 with a 2 KiB JSON body, a
//     streamed answer (four events of 160 bytes); kind "models": GET /api/v1/models.
//     Answer: {"requests":N,"requests_per_s":R,"p50_us":A,"p99_us":B,"error":""}; a request
//     that fails, or an answer that is not 200 or has a body other than the expected, fills
//     "error". The time of a request runs from the call of http.request to the end of its
//     answer; requests that end after the round's time are not counted.
//   quit
// Options: --threads N (2), --connections N (16, shared out among the threads).
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import http from 'node:http';
import readline from 'node:readline';

const kBodySize = 2048;

// The request body: a chat request of 2 KiB, as a coding tool sends with its conversation.
function chatBody() {
  const head = '{"model":"m1","stream":true,"messages":[{"role":"user","content":"';
  const tail = '"}]}';
  return head + 'x'.repeat(kBodySize - head.length - tail.length) + tail;
}

function percentile(sorted, p) {
  if (sorted.length === 0) return 0;
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
}

if (isMainThread) {
  const args = process.argv.slice(2);
  const option = (name, fallback) => {
    const at = args.indexOf(name);
    return at >= 0 ? Number(args[at + 1]) : fallback;
  };
  const threads = option('--threads', 2);
  const connections = option('--connections', 16);
  const workers = [];
  for (let t = 0; t < threads; t++) {
    const share = Math.floor(connections / threads) + (t < connections % threads ? 1 : 0);
    workers.push(new Worker(new URL(import.meta.url), { workerData: { connections: share } }));
  }
  const ask = (worker, message) =>
    new Promise((resolve, reject) => {
      const onMessage = (answer) => {
        worker.off('error', reject);
        resolve(answer);
      };
      worker.once('message', onMessage);
      worker.once('error', reject);
      worker.postMessage(message);
    });
  const lines = readline.createInterface({ input: process.stdin });
  // Commands are served one after the other, in the order they came.
  let queue = Promise.resolve();
  lines.on('line', (line) => {
    queue = queue.then(async () => {
      const [command, port, kind, ms] = line.trim().split(/\s+/);
      if (command === 'quit') {
        await Promise.all(workers.map((w) => w.terminate()));
        process.exit(0);
      }
      if (command !== 'round') {
        process.stdout.write(JSON.stringify({ error: `unknown command: ${line}` }) + '\n');
        return;
      }
      const start = performance.now() + 20;  // every worker starts at the same moment
      const results = await Promise.all(
        workers.map((w) => ask(w, { port: Number(port), kind, ms: Number(ms), start })));
      const latencies = new Float64Array(results.reduce((n, r) => n + r.latencies.length, 0));
      let at = 0;
      for (const r of results) {
        latencies.set(r.latencies, at);
        at += r.latencies.length;
      }
      latencies.sort();
      const error = results.map((r) => r.error).find((e) => e) ?? '';
      process.stdout.write(JSON.stringify({
        requests: latencies.length,
        requests_per_s: latencies.length / (Number(ms) / 1000),
        p50_us: percentile(latencies, 50) * 1000,
        p99_us: percentile(latencies, 99) * 1000,
        error,
      }) + '\n');
    });
  });
  lines.on('close', () => queue.then(() => process.exit(0)));
} else {
  const { connections } = workerData;
  const agents = new Map();  // port -> Agent: connections stay open from round to round
  const agentOf = (port) => {
    if (!agents.has(port)) {
      agents.set(port, new http.Agent({ keepAlive: true, maxSockets: connections }));
    }
    return agents.get(port);
  };
  const body = chatBody();
  const streamed = 'data: ' + 'y'.repeat(160 - 8) + '\n\n';
  const expected = {
    stream: streamed.repeat(4),
    models: '{"data":[{"id":"m1","object":"model"}],"object":"list"}',
  };

  // One request; resolves to its time in milliseconds, rejects with a text.
  function request(port, kind) {
    return new Promise((resolve, reject) => {
      const started = performance.now();
      const post = kind === 'stream';
      const req = http.request({
        host: '127.0.0.1',
        port,
        agent: agentOf(port),
        method: post ? 'POST' : 'GET',
        path: post ? '/api/v1/chat/completions?mode=stream4' : '/api/v1/models',
        headers: post
          ? { 'x-api-key': 'k', 'content-type': 'application/json', accept: 'text/event-stream',
              'content-length': Buffer.byteLength(body) }
          : { 'x-api-key': 'k' },
      }, (res) => {
        let text = '';
        res.setEncoding('latin1');
        res.on('data', (piece) => { text += piece; });
        res.on('end', () => {
          if (res.statusCode !== 200) reject(`status ${res.statusCode}`);
          else if (text !== expected[kind]) reject(`unexpected body: ${text.slice(0, 80)}`);
          else resolve(performance.now() - started);
        });
        res.on('error', (e) => reject(String(e)));
      });
      req.on('error', (e) => reject(String(e)));
      if (post) req.write(body);
      req.end();
    });
  }

  parentPort.on('message', async ({ port, kind, ms, start }) => {
    while (performance.now() < start) await new Promise((r) => setImmediate(r));
    const end = start + ms;
    const latencies = [];
    let error = '';
    const loop = async () => {
      while (!error && performance.now() < end) {
        try {
          const took = await request(port, kind);
          if (performance.now() <= end) latencies.push(took);
        } catch (e) {
          error = String(e);
        }
      }
    };
    await Promise.all(Array.from({ length: connections }, loop));
    parentPort.postMessage({ latencies: Float64Array.from(latencies), error });
  });
}
