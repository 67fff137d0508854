// The bridge's HTTP front door: the input is what a local client sends on one connection
// ("@PORT@" stands for the bridge's port). Whatever it is, the bridge answers with HTTP or
// closes, and keeps serving the next connection.
#include <string>

#include "bridge_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    fuzz::Connection client;
    client.send(fuzz::with_port(fuzz::bytes(data, size)));
    client.end_sending();
    const std::string answer = client.receive_all();
    if (!answer.empty() && !answer.starts_with("HTTP/1.")) fuzz::fail("an answer that is not HTTP: " + answer.substr(0, 200));
  }
  // The service is still there.
  fuzz::Connection probe;
  probe.send(fuzz::with_port("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1:@PORT@\r\nConnection: close\r\n\r\n"));
  if (!probe.receive_all().starts_with("HTTP/1.1 ")) fuzz::fail("the bridge stopped answering");
  return 0;
}
