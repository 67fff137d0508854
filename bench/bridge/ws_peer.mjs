// A WebSocket echo server on Node's `ws`, the peer of the bridge's WebSocket benchmarks.
// Listens on 127.0.0.1 at a free port, writes the port as its first line, answers every
// message with the same message, and exits when its standard input closes.
import { WebSocketServer } from '../../web/node_modules/ws/wrapper.mjs';

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
server.on('listening', () => process.stdout.write(`${server.address().port}\n`));
server.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
