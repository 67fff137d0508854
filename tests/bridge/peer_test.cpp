#include "bridge/peer.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace bridge_test;

bridge::Ipv4Endpoint v4(const tcp::endpoint& e) {
  return {e.address().to_v4().to_uint(), e.port()};
}

constexpr std::uint32_t kLoopback = 0x7f000001;

// A listener on 127.0.0.1 and one connection to it, both ends in this process.
struct Pair {
  Pair() : listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), client(io), served(io) {
    client.connect(listener.local_endpoint());
    listener.accept(served);
  }
  asio::io_context io;
  tcp::acceptor listener;
  tcp::socket client;
  tcp::socket served;
};

TEST(PeerLookup, NamesTheOwnerOfTheFarEnd) {
  Pair pair;
  bridge::PeerLookup lookup;
  const auto owner = lookup.owner(v4(pair.served.remote_endpoint()), v4(pair.served.local_endpoint()));
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ(*owner, ::geteuid());
  // The same object answers again (its socket is kept).
  const auto again = lookup.owner(v4(pair.served.remote_endpoint()), v4(pair.served.local_endpoint()));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, ::geteuid());
}

// A client whose socket is an IPv6 one connected to the IPv4-mapped loopback address is found
// by the IPv4 address pair that the server sees.
TEST(PeerLookup, FindsAnIpv6SocketConnectedToTheMappedAddress) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  boost::system::error_code ec;
  client.connect(tcp::endpoint(asio::ip::make_address("::ffff:127.0.0.1"), listener.local_endpoint().port()), ec);
  if (ec) GTEST_SKIP() << "no IPv6 sockets here: " << ec.message();
  tcp::socket served(io);
  listener.accept(served);
  bridge::PeerLookup lookup;
  const auto owner = lookup.owner(v4(served.remote_endpoint()), v4(served.local_endpoint()));
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ(*owner, ::geteuid());
}

// Address pairs that name no live connection are errors, never a user id.
TEST(PeerLookup, NoConnectionIsAnError) {
  Pair pair;
  const auto listening = v4(pair.listener.local_endpoint());
  const auto local = v4(pair.served.local_endpoint());
  const auto peer = v4(pair.served.remote_endpoint());
  // The client closes first: its end stays behind as TIME_WAIT.
  pair.client.close();
  char byte;
  boost::system::error_code ec;
  pair.served.read_some(asio::buffer(&byte, 1), ec);
  ASSERT_EQ(ec, asio::error::eof);
  pair.served.close();

  // A port that nothing on this machine is connected from.
  tcp::socket unused(pair.io);
  unused.open(tcp::v4());
  unused.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto unused_port = unused.local_endpoint().port();

  const struct {
    const char* name;
    bridge::Ipv4Endpoint peer, local;
  } cases[] = {
      {"closed connection", peer, local},
      {"unknown port pair", {kLoopback, unused_port}, local},
      {"the listener itself", listening, {kLoopback, 1}},
      {"reversed pair of a closed connection", local, peer},
  };
  bridge::PeerLookup lookup;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto owner = lookup.owner(c.peer, c.local);
    EXPECT_FALSE(owner) << "owner " << (owner ? *owner : 0);
  }
  // Failures leave the object usable.
  Pair live;
  const auto owner = lookup.owner(v4(live.served.remote_endpoint()), v4(live.served.local_endpoint()));
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ(*owner, ::geteuid());
}

}  // namespace
