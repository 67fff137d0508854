// The bridge's WebSocket endpoint "/v1": after a valid opening handshake, each line of the
// input is sent as one masked text frame (the first is normally the hello), then a close
// frame. Whatever the messages are, the bridge accepts the handshake and closes in the end.
#include <string>

#include "bridge_server.hpp"

namespace {

// One client frame: FIN, `opcode`, masked with a fixed key.
std::string frame(unsigned opcode, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() < 65536) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::bytes(data, size);
  std::string out = fuzz::with_port(
      "GET /v1 HTTP/1.1\r\nHost: 127.0.0.1:@PORT@\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Origin: qvxapp://localhost\r\n\r\n");
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    out += frame(0x1, rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  out += frame(0x8, std::string_view("\x03\xe8", 2));
  fuzz::Connection client;
  client.send(out);
  // The bridge, as the server, waits for the client to close after the closing handshake.
  client.end_sending();
  const std::string answer = client.receive_all();
  if (!answer.starts_with("HTTP/1.1 101")) fuzz::fail("the handshake was refused");
  return 0;
}
