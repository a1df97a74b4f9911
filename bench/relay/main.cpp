// Client of the relay benchmark. One measurement per invocation; every
// figure is printed as "RESULT name value" (see run.sh).
//
//   rb_client room    --relay URL
//   rb_client splice  --relay URL --relay-proc relay=PID --forward HOST:PORT --forward-proc forward=PID
//                     --sink HOST:PORT [--cases 1x16384,1x65536,8x16384,8x65536] [--seconds S]
//   rb_client rooms   --relay URL --relay-proc relay=PID [--count N]
//   rb_client streams --relay URL --relay-proc relay=PID [--rooms R] [--per-room N]
//   rb_client newstream --relay URL [--count N]
//   rb_client idle    --relay URL --relay-proc relay=PID [--count N] [--cut-wait S]
//   rb_client limit   --relay URL --relay-proc relay=PID [--attackers N] [--seconds S]
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "limits.hpp"
#include "memory.hpp"
#include "new_stream.hpp"
#include "relay_ws.hpp"
#include "splice.hpp"

using namespace relaybench;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: rb_client room|splice|rooms|streams|newstream|idle|limit --relay URL [--relay-proc relay=PID]\n"
               "       [--forward HOST:PORT --forward-proc forward=PID --sink HOST:PORT --cases SxBYTES,...\n"
               "        --seconds S] [--count N] [--rooms R] [--per-room N] [--cut-wait S] [--attackers N]\n");
  return 2;
}

bool parseCases(const std::string& text, std::vector<SpliceCase>& out) {
  std::istringstream in(text);
  std::string one;
  while (std::getline(in, one, ',')) {
    auto x = one.find('x');
    if (x == std::string::npos) return false;
    SpliceCase c;
    c.streams = std::stoi(one.substr(0, x));
    c.messageBytes = std::stoul(one.substr(x + 1));
    if (c.streams < 1 || c.messageBytes < 1) return false;
    out.push_back(c);
  }
  return !out.empty();
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 2) return usage();
  std::string mode = argv[1];
  std::map<std::string, std::string> opt;
  for (int i = 2; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  auto get = [&](const std::string& k, const std::string& dflt = "") { return opt.count(k) ? opt[k] : dflt; };
  std::string relay = get("--relay");
  if (relay.empty()) return usage();

  if (mode == "room") {
    // A waiting room for the request-rate test; its host's status requests
    // keep it alive.
    auto r = RoomClient(relay).createRoom();
    if (!r) {
      std::fprintf(stderr, "rb_client: %s\n", r.error().message().c_str());
      return 1;
    }
    std::printf("ROOM %s %s\n", r->key.c_str(), r->token.c_str());
    return 0;
  }
  if (mode == "newstream") {
    measureNewStreams(relay, std::stoi(get("--count", "200")));
    return 0;
  }

  WatchedProcess relayProc;
  if (!parseWatched(get("--relay-proc"), relayProc)) return usage();

  if (mode == "splice") {
    SpliceOptions o;
    o.relayUrl = relay;
    o.relay = relayProc;
    auto fwd = parseEndpoint(get("--forward"));
    auto sink = parseEndpoint(get("--sink"));
    if (!fwd || !sink || !parseWatched(get("--forward-proc"), o.forward)) return usage();
    o.forwarder = *fwd;
    o.sinkListen = *sink;
    if (!parseCases(get("--cases", "1x16384,1x65536,8x16384,8x65536"), o.cases)) return usage();
    o.seconds = std::stod(get("--seconds", "2"));
    runSplice(o);
  } else if (mode == "rooms") {
    measureRooms(relay, relayProc, std::stoi(get("--count", "10000")));
  } else if (mode == "streams") {
    measureIdleStreams(relay, relayProc, std::stoi(get("--rooms", "1")), std::stoi(get("--per-room", "256")));
  } else if (mode == "idle") {
    measureIdleConnections(relay, relayProc, std::stoi(get("--count", "1000")), std::stod(get("--cut-wait", "0")));
  } else if (mode == "limit") {
    measureAtDescriptorLimit(relay, relayProc, std::stoi(get("--attackers", "512")), std::stod(get("--seconds", "5")));
  } else {
    return usage();
  }
  return 0;
} catch (const std::exception& e) {
  // Only a malformed number in the options gets here.
  std::fprintf(stderr, "rb_client: %s\n", e.what());
  return 2;
}
