// The data plane: its protocol forms and routing policy on their own, then the proxy in a network
// namespace of the test's own, with echo servers that tell which address a connection came from,
// microsocks as the upstream SOCKS5 proxies, and a veth pair for the interface action; then the
// transparent listener, with child processes in a cgroup whose connections nftables redirects to
// it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "app_identity_lookup.h"
#include "daemon_support.h"
#include "data_plane.h"
#include "kit/offline_operations.h"
#include "kit/unique_fd.h"
#include "proxy_protocols.h"
#include "test_support.h"

namespace velmora::dataplane {
namespace {

using namespace std::chrono_literals;
using testing::InsideNamespace;
using testing::Microsocks;
using testing::NetworkNamespace;
using testing::PeerEchoServer;
using testing::Redirection;

TEST(ProxyProtocols, HttpRequestsAreParsedAndRewrittenForTheOrigin) {
  struct Case {
    std::string head;
    std::optional<ProxyRequest> expected;
  };
  using K = ProxyRequest::Kind;
  const Case cases[] = {
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
       ProxyRequest{K::httpConnect, "example.com", 443, {}}},
      {"CONNECT [::1]:8443 HTTP/1.1\r\n\r\n", ProxyRequest{K::httpConnect, "::1", 8443, {}}},
      {"GET http://Example.com/a?b HTTP/1.1\r\nHost: example.com\r\nProxy-Connection: "
       "keep-alive\r\n"
       "Connection: keep-alive\r\nAccept: */*\r\n\r\n",
       ProxyRequest{
           K::httpForward, "Example.com", 80,
           "GET /a?b HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\nConnection: close\r\n\r\n"}},
      {"POST http://10.0.0.1:8080?q HTTP/1.0\r\n\r\n",
       ProxyRequest{K::httpForward, "10.0.0.1", 8080,
                    "POST /?q HTTP/1.0\r\nConnection: close\r\n\r\n"}},
      {"CONNECT example.com HTTP/1.1\r\n\r\n", std::nullopt},
      {"CONNECT example.com:0 HTTP/1.1\r\n\r\n", std::nullopt},
      {"CONNECT example.com:65536 HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET /relative HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET https://example.com/ HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET http://user@example.com/ HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET http://example.com/ SPDY/3\r\n\r\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseHttpRequest(c.head), c.expected) << c.head;
}

TEST(ProxyProtocols, SocksAddressesRoundTripAndNamesStayUnresolved) {
  for (const auto& [host, port] : std::vector<std::pair<std::string, std::uint16_t>>{
           {"10.1.2.3", 80}, {"::1", 443}, {"example.com", 8080}}) {
    const std::optional<std::string> request = socksConnectRequest(host, port);
    ASSERT_TRUE(request);
    EXPECT_EQ(parseSocksAddress(std::string_view(*request).substr(3)), std::pair(host, port));
  }
  EXPECT_EQ((*socksConnectRequest("example.com", 80))[3], '\x03');
  EXPECT_FALSE(socksConnectRequest(std::string(256, 'a'), 80));
  EXPECT_FALSE(parseSocksAddress(std::string("\x03\x00\x00\x50", 4)));  // empty name
  EXPECT_FALSE(parseSocksAddress(std::string("\x05\x01\x00\x50", 4)));  // unknown type
}

TEST(ProxyProtocols, UpstreamHttpConnectCarriesBasicCredentials) {
  EXPECT_EQ(httpConnectRequest("example.com", 443, ProxyCredentials{"Aladdin", "open sesame"}),
            "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
  EXPECT_EQ(base64("ab"), "YWI=");
  EXPECT_EQ(httpStatus("HTTP/1.1 407 Proxy Authentication Required\r\n"), 407);
  EXPECT_FALSE(httpStatus("SSH-2.0-OpenSSH\r\n"));
  EXPECT_EQ(*socksPasswordRequest({"u", "pw"}), std::string("\x01\x01u\x02pw", 6));
}

TEST(RoutingPolicy, TheDataPlaneAndTheDryRunBothTakeComputerNameForThisMachine) {
  const std::optional<std::string> hostName = machineHostName();
  ASSERT_TRUE(hostName);
  Profile profile = Profile::makeDefault("own name");
  profile.rules = {Rule{.id = UUID::random(),
                        .name = "This machine",
                        .hosts = {"%ComputerName%"},
                        .action = RuleAction::block()}};
  const RoutingPolicy policy{.enabled = true, .engine = routingEngine(profile)};
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {*hostName, "This machine"},
      {"%ComputerName%", std::nullopt},
  };
  for (const auto& [host, decidedBy] : cases) {
    SCOPED_TRACE(host);
    const AppIdentity curl{.executableName = "curl"};
    const Verdict routed = decide(policy, curl, host, 80);
    EXPECT_EQ(routed.matchedRule ? std::optional(routed.matchedRule->name) : std::nullopt,
              decidedBy);
    EXPECT_EQ(OfflineOperations::testRoute(profile, curl, host, 80).matchedRule, decidedBy);
  }
}

/// A connected client socket with bounded waits, closed on destruction.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const timeval limit{.tv_sec = 10, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in at{.sin_family = AF_INET, .sin_port = htons(port)};
    inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    EXPECT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  /// Exactly n bytes, or fewer when the connection ends first.
  std::string receive(std::size_t n) {
    std::string out;
    char buffer[4096];
    while (out.size() < n) {
      const ssize_t got = read(fd_, buffer, std::min(sizeof buffer, n - out.size()));
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }
  std::string line() {
    std::string out;
    char c;
    while (read(fd_, &c, 1) == 1 && c != '\n') out += c;
    return out;
  }
  /// The SOCKS5 reply code for a CONNECT to host:port, or -1 when the proxy said nothing.
  int socksConnect(const std::string& host, std::uint16_t port) {
    send(std::string("\x05\x01\x00", 3));
    if (receive(2) != std::string("\x05\x00", 2)) return -1;
    send(*socksConnectRequest(host, port));
    const std::string reply = receive(10);
    return reply.size() == 10 ? static_cast<std::uint8_t>(reply[1]) : -1;
  }
  void finishSending() { shutdown(fd_, SHUT_WR); }
  /// Asks for a UDP association: the relay's address, or nothing when refused.
  std::optional<sockaddr_in> udpAssociate() {
    send(std::string("\x05\x01\x00", 3));
    if (receive(2) != std::string("\x05\x00", 2)) return std::nullopt;
    send(*socksUdpAssociateRequest("0.0.0.0", 0));
    const std::string reply = receive(10);
    if (reply.size() != 10 || reply[1] != 0 || reply[3] != 1) return std::nullopt;
    sockaddr_in relay{.sin_family = AF_INET};
    std::memcpy(&relay.sin_addr, reply.data() + 4, 4);
    std::memcpy(&relay.sin_port, reply.data() + 8, 2);
    return relay;
  }

 private:
  int fd_;
  bool connected_ = false;
};

class DataPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!network.available()) GTEST_SKIP() << "making a network namespace needs root and ip(8)";
    ASSERT_TRUE(network.ip({"link", "set", "lo", "up"}));
    for (const char* address : {"10.77.0.1/32", "10.77.0.2/32", "10.77.0.3/32"})
      ASSERT_TRUE(network.ip({"addr", "add", address, "dev", "lo"}));
    inside = std::make_unique<InsideNamespace>(network.name());
    ASSERT_TRUE(inside->entered());
    destination = std::make_unique<PeerEchoServer>("10.77.0.1");
  }
  void TearDown() override {
    plane.reset();
    destination.reset();
    inside.reset();
  }

  void start(DataPlane::Options options = {}) {
    plane = std::make_unique<DataPlane>(
        options,
        [this](const ConnectionEvent& event) {
          std::lock_guard guard(lock);
          events.push_back(event);
          changed.notify_all();
        },
        [this](std::string_view line) {
          std::lock_guard guard(lock);
          logged += std::string(line) + "\n";
          changed.notify_all();
        });
  }

  /// Routing on, with these rules ahead of the built-in ones.
  void route(std::vector<Rule> rules, bool enabled = true) {
    Profile profile = Profile::makeDefault("Test");
    profile.proxies = proxies;
    profile.chains = chains;
    rules.insert(rules.end(), profile.rules.begin(), profile.rules.end());
    profile.rules = std::move(rules);
    plane->follow(profile, enabled);
  }

  static Rule rule(std::string name, RuleAction action, std::vector<std::string> apps = {}) {
    Rule rule;
    rule.id = UUID::random();
    rule.name = std::move(name);
    rule.apps = std::move(apps);
    rule.action = std::move(action);
    return rule;
  }

  /// The first event of this phase, waiting for it a bounded time.
  std::optional<ConnectionEvent> eventOf(ConnectionEvent::Phase phase) {
    std::unique_lock guard(lock);
    std::optional<ConnectionEvent> found;
    changed.wait_for(guard, 10s, [&] {
      for (const ConnectionEvent& event : events)
        if (event.phase == phase) found = event;
      return found.has_value();
    });
    return found;
  }

  /// Connects through the proxy to the echo server and returns the address it saw.
  std::string peerThroughProxy() {
    Client client(plane->port());
    if (client.socksConnect("10.77.0.1", destination->port()) != 0) return "refused";
    const std::string peer = client.line();
    client.send("ping");
    return peer + (client.receive(4) == "ping" ? "" : " (no echo)");
  }

  NetworkNamespace network;
  std::unique_ptr<InsideNamespace> inside;
  std::unique_ptr<PeerEchoServer> destination;
  std::unique_ptr<DataPlane> plane;
  std::vector<ProxyServer> proxies;
  std::vector<ProxyChain> chains;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<ConnectionEvent> events;
  std::string logged;
};

TEST_F(DataPlaneTest, UpstreamSocksProxiesAndChainsCarryTheConnection) {
  const Microsocks first(21080, "10.77.0.2");
  const Microsocks second(21081, "10.77.0.3", {{"alice", "s3cret"}});
  proxies = {
      ProxyServer{UUID::random(), "A", "127.0.0.1", 21080, ProxyProtocol::socks5, {}},
      ProxyServer{UUID::random(), "B", "127.0.0.1", 21081, ProxyProtocol::socks5,
                  ProxyCredentials{"alice", "s3cret"}},
      ProxyServer{
          UUID::random(), "B without password", "127.0.0.1", 21081, ProxyProtocol::socks5, {}}};
  chains = {ProxyChain{UUID::random(), "A then B", {proxies[0].id, proxies[1].id}}};
  start();
  const struct {
    RuleAction action;
    std::string peer;
  } cases[] = {
      {RuleAction::direct(), "10.77.0.1"},
      {RuleAction::proxy(proxies[0].id), "10.77.0.2"},
      {RuleAction::proxy(proxies[1].id), "10.77.0.3"},
      {RuleAction::chain(chains[0].id), "10.77.0.3"},
      {RuleAction::proxy(proxies[2].id), "refused"},
  };
  for (const auto& c : cases) {
    route({rule("Everything", c.action)});
    EXPECT_EQ(peerThroughProxy(), c.peer) << toJSON(c.action).dump();
  }
}

/// What comes back through a SOCKS5 UDP relay for a datagram to host:port from socket (a new
/// one when -1): the reply's data, or "nothing" within a second.
std::string exchangeThrough(const sockaddr_in& relay, const std::string& host, std::uint16_t port,
                            int socket = -1) {
  const UniqueFd own(socket < 0 ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1);
  const int fd = socket < 0 ? own.get() : socket;
  const timeval limit{.tv_sec = 1, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string datagram = *socksDatagramHeader(host, port) + "ping";
  sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&relay),
         sizeof relay);
  char buffer[2048];
  const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
  if (got <= 0) return "nothing";
  const std::string_view reply(buffer, static_cast<std::size_t>(got));
  const std::optional<SocksDatagram> header = parseSocksDatagram(reply);
  return header ? std::string(reply.substr(header->dataOffset)) : "malformed";
}

TEST_F(DataPlaneTest, UdpFlowsOfAnAssociationGoWhereTheirRulesSendThem) {
  const testing::ScratchDirectory scratch;
  const testing::Dante dante(21090, "10.77.0.2", scratch.path());
  const Microsocks withoutUdp(21080, "10.77.0.3");
  proxies = {ProxyServer{UUID::random(), "D", "127.0.0.1", 21090, ProxyProtocol::socks5, {}},
             ProxyServer{UUID::random(), "M", "127.0.0.1", 21080, ProxyProtocol::socks5, {}},
             ProxyServer{UUID::random(), "H", "127.0.0.1", 8080, ProxyProtocol::http, {}}};
  std::map<std::string, std::unique_ptr<testing::UdpPeerEcho>> echoes;
  for (const char* name : {"dante", "direct", "block", "microsocks", "http", "tcp only"})
    echoes[name] = std::make_unique<testing::UdpPeerEcho>("10.77.0.1");
  echoes["quic"] = std::make_unique<testing::UdpPeerEcho>("10.77.0.1", 443);
  const auto on = [&](const std::string& name, RuleAction action) {
    Rule limited = rule(name, std::move(action));
    limited.ports = {std::to_string(echoes[name]->port())};
    return limited;
  };
  Rule tcpOnly = on("tcp only", RuleAction::block());
  tcpOnly.transport = FlowTransport::tcp;
  std::vector<Rule> rules = {on("dante", RuleAction::proxy(proxies[0].id)),
                             on("direct", RuleAction::direct()),
                             on("block", RuleAction::block()),
                             on("microsocks", RuleAction::proxy(proxies[1].id)),
                             on("http", RuleAction::proxy(proxies[2].id)),
                             tcpOnly,
                             on("quic", RuleAction::proxy(proxies[0].id))};
  start();
  const struct {
    std::string rule;
    std::string reply;
    std::optional<ConnectionEvent::Phase> phase;
    std::string why;
  } cases[] = {
      {"dante", "10.77.0.2\nping", ConnectionEvent::Phase::open, ""},
      {"direct", "10.77.0.1\nping", ConnectionEvent::Phase::open, ""},
      {"block", "nothing", ConnectionEvent::Phase::blocked, ""},
      {"microsocks", "nothing", ConnectionEvent::Phase::failed,
       "代理「M」拒绝转发 UDP（SOCKS5 应答 7）"},
      {"http", "nothing", ConnectionEvent::Phase::failed, "代理「H」是 HTTP 代理，不能转发 UDP"},
      // A rule for TCP alone passes UDP over, to the built-in direct rule.
      {"tcp only", "10.77.0.1\nping", ConnectionEvent::Phase::open, ""},
  };
  route(rules);
  {
    Client control(plane->port());
    const std::optional<sockaddr_in> relay = control.udpAssociate();
    ASSERT_TRUE(relay);
    const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    for (const auto& c : cases) {
      EXPECT_EQ(exchangeThrough(*relay, "10.77.0.1", echoes[c.rule]->port(), socket.get()), c.reply)
          << c.rule;
      std::unique_lock guard(lock);
      const bool seen = changed.wait_for(guard, 10s, [&] {
        return std::ranges::any_of(events, [&](const ConnectionEvent& event) {
          return event.port == echoes[c.rule]->port() && event.phase == c.phase &&
                 event.transport == FlowTransport::udp &&
                 event.errorDescription.value_or("") == c.why;
        });
      });
      EXPECT_TRUE(seen) << c.rule;
    }
  }
  // The association ends with its connection, and the flows with their bytes both ways.
  const std::optional<ConnectionEvent> closed = eventOf(ConnectionEvent::Phase::close);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->bytesSent, 4u);
  EXPECT_EQ(closed->bytesReceived, 14u);

  // QUIC by each policy of its rule: through the proxy, directly, or not at all.
  for (const auto& [policy, reply] : {std::pair{QUICPolicy::proxy, "10.77.0.2\nping"},
                                      {QUICPolicy::direct, "10.77.0.1\nping"},
                                      {QUICPolicy::fallback, "nothing"}}) {
    rules.back().quicPolicy = policy;
    route(rules);
    Client control(plane->port());
    const std::optional<sockaddr_in> relay = control.udpAssociate();
    ASSERT_TRUE(relay);
    EXPECT_EQ(exchangeThrough(*relay, "10.77.0.1", 443), reply) << toJSON(rules.back()).dump();
  }
}

TEST_F(DataPlaneTest, UdpFlowsPastTheLimitAreDroppedAndTheOthersGoOn) {
  // The association's own connection and two flows fill it.
  start({.maxConnections = 3});
  route({});
  std::vector<std::unique_ptr<testing::UdpPeerEcho>> echoes;
  for (int i = 0; i < 3; ++i) echoes.push_back(std::make_unique<testing::UdpPeerEcho>("10.77.0.1"));
  Client control(plane->port());
  const std::optional<sockaddr_in> relay = control.udpAssociate();
  ASSERT_TRUE(relay);
  const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const auto exchange = [&](std::size_t n) {
    return exchangeThrough(*relay, "10.77.0.1", echoes[n]->port(), socket.get());
  };
  EXPECT_EQ(exchange(0), "10.77.0.1\nping");
  EXPECT_EQ(exchange(1), "10.77.0.1\nping");
  EXPECT_EQ(exchange(2), "nothing");
  const std::optional<ConnectionEvent> refused = eventOf(ConnectionEvent::Phase::failed);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->port, echoes[2]->port());
  EXPECT_EQ(refused->errorDescription, "连接数已达上限 3，UDP 流未转发");
  EXPECT_EQ(exchange(0), "10.77.0.1\nping");
}

TEST_F(DataPlaneTest, AUdpRelayHearsOnlyItsClientAndItsFlowsEndWhenIdle) {
  start({.udpIdleTimeout = 300ms});
  route({});
  const testing::UdpPeerEcho echo("10.77.0.1");
  Client control(plane->port());
  const std::optional<sockaddr_in> relay = control.udpAssociate();
  ASSERT_TRUE(relay);
  // Another user's socket is not heard, nor does it become the client.
  std::thread([&] {
    if (syscall(SYS_setresuid, -1, 65534, -1) != 0) return;
    EXPECT_EQ(exchangeThrough(*relay, "10.77.0.1", echo.port()), "nothing");
  }).join();
  EXPECT_EQ(exchangeThrough(*relay, "10.77.0.1", echo.port()), "10.77.0.1\nping");
  const std::optional<ConnectionEvent> closed = eventOf(ConnectionEvent::Phase::close);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->bytesReceived, 14u);
}

TEST_F(DataPlaneTest, AnHttpConnectUpstreamGetsTheNameUnresolved) {
  // A second data plane, routing off, stands in for an HTTP proxy and tells what it was asked.
  std::vector<ConnectionEvent> seen;
  std::mutex seenLock;
  DataPlane upstream(
      {},
      [&](const ConnectionEvent& event) {
        std::lock_guard guard(seenLock);
        seen.push_back(event);
      },
      [](std::string_view) {});
  proxies = {
      ProxyServer{UUID::random(), "H", "127.0.0.1", upstream.port(), ProxyProtocol::http, {}}};
  start();
  route({rule("Everything", RuleAction::proxy(proxies[0].id))});
  EXPECT_EQ(peerThroughProxy(), "10.77.0.1");
  {
    // Nobody here can resolve this name: it must travel to the upstream as it is.
    Client client(plane->port());
    EXPECT_EQ(client.socksConnect("unresolvable.invalid", 80), 1);
  }
  const auto failed = eventOf(ConnectionEvent::Phase::failed);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->errorDescription.value_or("").find("HTTP 502"), std::string::npos);
  std::lock_guard guard(seenLock);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].host, "10.77.0.1");
  EXPECT_EQ(seen[1].host, "unresolvable.invalid");
  EXPECT_EQ(seen[1].phase, ConnectionEvent::Phase::failed);
}

TEST_F(DataPlaneTest, BlockSwitchOffAndDeadUpstreamsAnswerTheClient) {
  proxies = {ProxyServer{UUID::random(), "Dead", "127.0.0.1", 1, ProxyProtocol::socks5, {}}};
  start();
  route({rule("Nothing", RuleAction::block())});
  {
    Client client(plane->port());
    EXPECT_EQ(client.socksConnect("10.77.0.1", destination->port()), 2);
  }
  {
    Client client(plane->port());
    client.send("CONNECT 10.77.0.1:" + std::to_string(destination->port()) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.receive(12), "HTTP/1.1 403");
  }
  const auto blocked = eventOf(ConnectionEvent::Phase::blocked);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->route, "block");
  EXPECT_EQ(blocked->ruleName, "Nothing");

  route({rule("Nothing", RuleAction::block())}, false);
  EXPECT_EQ(peerThroughProxy(), "10.77.0.1");

  route({rule("Via dead", RuleAction::proxy(proxies[0].id))});
  {
    Client client(plane->port());
    EXPECT_EQ(client.socksConnect("10.77.0.1", destination->port()), 5);
  }
  const auto failed = eventOf(ConnectionEvent::Phase::failed);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->route, "proxy Dead (127.0.0.1:1 socks5)");
  EXPECT_NE(failed->errorDescription.value_or("").find("127.0.0.1:1"), std::string::npos);
}

TEST_F(DataPlaneTest, ConnectionsAreCountedBothWaysAndHalfClosed) {
  start();
  route({rule("Everything", RuleAction::direct())});
  Client client(plane->port());
  client.send("GET http://10.77.0.1:" + std::to_string(destination->port()) +
              "/x HTTP/1.1\r\nHost: a\r\nProxy-Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(client.line(), "10.77.0.1");
  // The echo of what reached the server: the request in origin form.
  EXPECT_EQ(client.line(), "GET /x HTTP/1.1\r");
  std::string rest = client.receive(30);
  // A stream far larger than what is copied at once, and than the kernel buffers both ways, so
  // that the relay also waits for a side that is not reading.
  std::string stream(4 << 20, '\0');
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<char>(i * 131 % 251);
  std::thread sender([&] {
    client.send(stream);
    client.finishSending();
  });
  rest += client.receive(stream.size() + 1);
  sender.join();
  EXPECT_EQ(rest.size(), 30 + stream.size());
  EXPECT_TRUE(rest.substr(30) == stream);
  const auto closed = eventOf(ConnectionEvent::Phase::close);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->bytesSent, 47u + stream.size());
  EXPECT_EQ(closed->bytesReceived, 10u + 47u + stream.size());
  EXPECT_TRUE(eventOf(ConnectionEvent::Phase::open));
}

TEST_F(DataPlaneTest, LoopsAndUnfinishedHandshakesAreCutOff) {
  start({.handshakeTimeout = 200ms});
  route({rule("Everything", RuleAction::direct())});
  {
    Client client(plane->port());
    EXPECT_EQ(client.socksConnect("127.0.0.1", plane->port()), 2);
  }
  const auto failed = eventOf(ConnectionEvent::Phase::failed);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->errorDescription.value_or("").find("回环"), std::string::npos);

  Client silent(plane->port());
  silent.send("\x05");
  // The proxy closes it: the read ends rather than running into the client's own time limit.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.receive(1), "");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 9s);
}

TEST_F(DataPlaneTest, TheInterfaceActionBindsTheOutgoingSocket) {
  NetworkNamespace far;
  ASSERT_TRUE(far.available());
  ASSERT_TRUE(testing::runQuietly(
      {"ip", "link", "add", "vlm0", "type", "veth", "peer", "name", "vlm1", "netns", far.name()}));
  ASSERT_TRUE(testing::runQuietly({"ip", "addr", "add", "10.88.0.1/24", "dev", "vlm0"}));
  ASSERT_TRUE(testing::runQuietly({"ip", "link", "set", "vlm0", "up"}));
  ASSERT_TRUE(far.ip({"addr", "add", "10.88.0.2/24", "dev", "vlm1"}));
  ASSERT_TRUE(far.ip({"link", "set", "vlm1", "up"}));
  std::unique_ptr<PeerEchoServer> remote;
  {
    const InsideNamespace there(far.name());
    remote = std::make_unique<PeerEchoServer>("10.88.0.2");
  }
  start();
  route({rule("Tunnel", RuleAction::interface("vlm0"))});
  {
    Client client(plane->port());
    ASSERT_EQ(client.socksConnect("10.88.0.2", remote->port()), 0);
    EXPECT_EQ(client.line(), "10.88.0.1");
  }
  route({rule("Tunnel", RuleAction::interface("nosuch0"))});
  {
    Client client(plane->port());
    EXPECT_EQ(client.socksConnect("10.88.0.2", remote->port()), 3);
  }
  remote.reset();
}

TEST_F(DataPlaneTest, AnAppRuleMatchesTheProgramBehindTheConnection) {
  start();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename();
  route({rule("Not this program", RuleAction::block(), {self})});
  // A child process of the test makes the connection; its reply code is its exit status.
  const std::uint16_t proxyPort = plane->port();
  const std::uint16_t destinationPort = destination->port();
  const pid_t child = fork();
  if (child == 0) {
    Client client(proxyPort);
    _exit(client.socksConnect("10.77.0.1", destinationPort) & 0xFF);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  const auto blocked = eventOf(ConnectionEvent::Phase::blocked);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->app, self);
  EXPECT_EQ(blocked->ruleName, "Not this program");
}

TEST_F(DataPlaneTest, AnotherUsersConnectionsAreRefusedOnEveryWayInAndLoggedOnce) {
  start();
  route({rule("Everything", RuleAction::direct())});
  const std::uint16_t proxyPort = plane->port();
  const std::string target = "10.77.0.1:" + std::to_string(destination->port());
  // A process of user 65534 tries each way in.
  EXPECT_EQ(testing::asAnotherUser([&] {
              std::string told;
              {
                Client client(proxyPort);
                told += std::to_string(client.socksConnect("10.77.0.1", destination->port())) + " ";
              }
              for (const std::string& request : {"CONNECT " + target + " HTTP/1.1\r\n\r\n",
                                                 "GET http://" + target + "/ HTTP/1.1\r\n\r\n"}) {
                Client client(proxyPort);
                client.send(request);
                told += client.receive(12) + " ";
              }
              return told;
            }),
            "2 HTTP/1.1 403 HTTP/1.1 403 ");
  // The user's own connections still go through.
  EXPECT_EQ(peerThroughProxy(), "10.77.0.1");
  std::unique_lock guard(lock);
  EXPECT_TRUE(changed.wait_for(guard, 10s, [&] {
    return logged.find("拒绝了来自用户 65534 的连接（1 次）") != std::string::npos;
  })) << logged;
  // Logged once for the three, and none of them reached the owner's connection log.
  EXPECT_EQ(logged.find("用户 65534", logged.find("用户 65534") + 1), std::string::npos) << logged;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename();
  for (const ConnectionEvent& event : events) EXPECT_EQ(event.app, self);
}

TEST_F(DataPlaneTest, NewConnectionsPastTheLimitAreClosedWithALogLine) {
  start({.maxConnections = 1});
  route({rule("Everything", RuleAction::direct())});
  Client first(plane->port());
  ASSERT_EQ(first.socksConnect("10.77.0.1", destination->port()), 0);
  Client second(plane->port());
  EXPECT_EQ(second.receive(1), "");
  std::unique_lock guard(lock);
  EXPECT_TRUE(
      changed.wait_for(guard, 10s, [&] { return logged.find("上限 1") != std::string::npos; }));
}

TEST_F(DataPlaneTest, RedirectedConnectionsGoWhereTheRulesSendTheirDestination) {
  // nodad: usable at once, not tentative until the kernel's address work gets round to it.
  ASSERT_TRUE(network.ip({"addr", "add", "fd00::1/128", "dev", "lo", "nodad"}));
  const PeerEchoServer destination6("fd00::1");
  const Microsocks upstream(21080, "10.77.0.2");
  proxies = {ProxyServer{UUID::random(), "A", "127.0.0.1", 21080, ProxyProtocol::socks5, {}},
             ProxyServer{UUID::random(), "Dead", "127.0.0.1", 1, ProxyProtocol::socks5, {}}};
  start();
  plane->listenTransparent(0);
  const Redirection redirection(*plane->transparentPort());
  if (!redirection.problem().empty()) GTEST_SKIP() << redirection.problem();
  const std::uint16_t port = destination->port();
  const std::uint16_t port6 = destination6.port();
  Rule ipv4Network = rule("The test network", RuleAction::proxy(proxies[0].id));
  ipv4Network.hosts = {"10.77.0.0/24"};
  Rule ipv6Host = rule("The IPv6 host", RuleAction::block());
  ipv6Host.hosts = {"fd00::1"};
  const struct {
    std::vector<Rule> rules;
    std::string host;
    std::uint16_t port;
    std::string seen;
  } cases[] = {
      {{rule("Everything", RuleAction::direct())}, "10.77.0.1", port, "10.77.0.1\nping"},
      {{rule("Everything", RuleAction::proxy(proxies[0].id))},
       "10.77.0.1",
       port,
       "10.77.0.2\nping"},
      {{rule("Everything", RuleAction::block())}, "10.77.0.1", port, "reset"},
      {{rule("Everything", RuleAction::proxy(proxies[1].id))}, "10.77.0.1", port, "reset"},
      {{ipv4Network}, "10.77.0.1", port, "10.77.0.2\nping"},
      {{ipv4Network}, "fd00::1", port6, "fd00::1\nping"},
      {{ipv6Host}, "fd00::1", port6, "reset"},
  };
  for (const auto& c : cases) {
    route(c.rules);
    EXPECT_EQ(redirection.exchange(c.host, c.port), c.seen)
        << c.rules.front().name << " " << toJSON(c.rules.front().action).dump() << " " << c.host;
  }
  // The program is the one behind the redirected socket, and the address is the host.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename();
  const auto closedDirect = [&](const ConnectionEvent& e) {
    return e.phase == ConnectionEvent::Phase::close && e.route == "direct" && e.port == port;
  };
  std::unique_lock guard(lock);
  ASSERT_TRUE(changed.wait_for(
      guard, 10s, [&] { return std::any_of(events.begin(), events.end(), closedDirect); }));
  const auto closed = std::find_if(events.begin(), events.end(), closedDirect);
  EXPECT_EQ(closed->app, self);
  EXPECT_EQ(closed->host, "10.77.0.1");
  EXPECT_EQ(closed->bytesSent, 4u);
  EXPECT_EQ(closed->bytesReceived, 14u);
  const auto blocked6 = std::find_if(events.begin(), events.end(), [](const ConnectionEvent& e) {
    return e.phase == ConnectionEvent::Phase::blocked && e.host == "fd00::1";
  });
  ASSERT_NE(blocked6, events.end());
  EXPECT_EQ(blocked6->ruleName, "The IPv6 host");
  const auto failed = std::find_if(events.begin(), events.end(), [](const ConnectionEvent& e) {
    return e.phase == ConnectionEvent::Phase::failed;
  });
  ASSERT_NE(failed, events.end());
  EXPECT_EQ(failed->route, "proxy Dead (127.0.0.1:1 socks5)");
}

TEST_F(DataPlaneTest, TheTransparentListenerTurnsAwayOtherUsersAndWhatWasNotRedirected) {
  start();
  route({rule("Everything", RuleAction::direct())});
  plane->listenTransparent(0);
  const std::uint16_t listening = *plane->transparentPort();
  const Redirection redirection(listening);
  if (!redirection.problem().empty()) GTEST_SKIP() << redirection.problem();
  EXPECT_EQ(redirection.exchange("10.77.0.1", destination->port(), 65534), "reset");
  {
    // Straight to the listener: no destination to carry it to.
    Client straight(listening);
    ASSERT_TRUE(straight.connected());
    EXPECT_EQ(straight.receive(1), "");
  }
  // The user's own connections still go through.
  EXPECT_EQ(redirection.exchange("10.77.0.1", destination->port()), "10.77.0.1\nping");
  ASSERT_TRUE(eventOf(ConnectionEvent::Phase::close));
  std::unique_lock guard(lock);
  EXPECT_TRUE(changed.wait_for(guard, 10s, [&] {
    return logged.find("拒绝了来自用户 65534 的连接（1 次）") != std::string::npos;
  })) << logged;
  // Only the open and the close of the user's own connection.
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(DataPlaneTest, TheTransparentListenerMovesAndKeepsItsPortWhenTheNewOneIsTaken) {
  start();
  plane->listenTransparent(0);
  const std::uint16_t first = *plane->transparentPort();
  plane->listenTransparent(first);
  EXPECT_EQ(plane->transparentPort(), first);
  const std::uint16_t taken = plane->port();
  EXPECT_THROW(
      {
        try {
          plane->listenTransparent(taken);
        } catch (const Error& error) {
          EXPECT_EQ(error.description(), "无法在 127.0.0.1:" + std::to_string(taken) +
                                             " 上监听透明代理：Address already in use");
          throw;
        }
      },
      Error);
  EXPECT_EQ(plane->transparentPort(), first);
  plane->listenTransparent(0);
  const std::uint16_t second = *plane->transparentPort();
  EXPECT_NE(second, first);
  // The old listener is closed on its thread, a moment later.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Client(first).connected() && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_FALSE(Client(first).connected());
  EXPECT_TRUE(Client(second).connected());
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 ipv6{.sin6_family = AF_INET6, .sin6_port = htons(second)};
  ipv6.sin6_addr = in6addr_loopback;
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&ipv6), sizeof ipv6), 0);
  close(fd);
}

TEST_F(DataPlaneTest, ItsOwnConnectionRedirectedBackToItIsALoop) {
  start();
  route({rule("Everything", RuleAction::direct())});
  plane->listenTransparent(0);
  const Redirection everything(*plane->transparentPort(), Redirection::Scope::everything);
  if (!everything.problem().empty()) GTEST_SKIP() << everything.problem();
  const std::string seen = everything.exchange("10.77.0.1", destination->port());
  EXPECT_TRUE(seen == "closed" || seen == "reset") << seen;
  const auto failed = eventOf(ConnectionEvent::Phase::failed);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->errorDescription, "10.77.0.1:" + std::to_string(destination->port()) +
                                          " 的连接来自本代理自己，为防止回环已拒绝");
}

TEST(AppIdentityLookup, ARedirectedSocketIsFoundByItsOriginalDestination) {
  NetworkNamespace network;
  if (!network.available()) GTEST_SKIP() << "making a network namespace needs root and ip(8)";
  ASSERT_TRUE(network.ip({"link", "set", "lo", "up"}));
  ASSERT_TRUE(network.ip({"addr", "add", "10.77.0.1/32", "dev", "lo"}));
  const InsideNamespace inside(network.name());
  const PeerEchoServer destination("10.77.0.1");
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{.sin_family = AF_INET};
  inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  socklen_t size = sizeof at;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), size), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
  const Redirection redirection(ntohs(at.sin_port));
  if (!redirection.problem().empty()) GTEST_SKIP() << redirection.problem();
  // The program waits for the end of a connection that the test holds meanwhile.
  std::string seen;
  std::thread program([&] { seen = redirection.exchange("10.77.0.1", destination.port()); });
  sockaddr_in peer{};
  socklen_t peerSize = sizeof peer;
  const int accepted =
      accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_CLOEXEC);
  sockaddr_in original{};
  socklen_t originalSize = sizeof original;
  EXPECT_EQ(getsockopt(accepted, SOL_IP, SO_ORIGINAL_DST, &original, &originalSize), 0);
  const auto end = [](const sockaddr_in& address) {
    SocketAddress result{.family = AF_INET, .address = {}, .port = ntohs(address.sin_port)};
    std::memcpy(result.address.data(), &address.sin_addr, 4);
    return result;
  };
  AppIdentityLookup lookup(getuid());
  const PeerIdentity found = lookup.identify(end(peer), end(original));
  EXPECT_EQ(found.uid, getuid());
  EXPECT_EQ(found.app.executableName, std::filesystem::read_symlink("/proc/self/exe").filename());
  EXPECT_TRUE(found.pid && *found.pid != getpid());
  // Asked by the listener's end, as for a proxy client, the kernel knows no such socket.
  EXPECT_FALSE(lookup.identify(end(peer), end(at)).uid);
  // Its greeting read, the connection ends with a plain close whenever the greeting arrived.
  char greeting[4];
  EXPECT_EQ(recv(accepted, greeting, sizeof greeting, MSG_WAITALL), 4);
  close(accepted);
  program.join();
  close(listener);
  EXPECT_EQ(seen, "closed");
}

}  // namespace
}  // namespace velmora::dataplane
