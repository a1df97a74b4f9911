# The relay Worker under workerd on this machine: the same modules and
# Durable Objects a deployment gets, rooms kept in memory. dev.sh sets the
# listening address with --socket-addr; TEST_TIMING is empty unless dev.sh
# runs in test mode.
using Workerd = import "/workerd/workerd.capnp";

const config :Workerd.Config = (
  services = [ (name = "relay", worker = .relayWorker) ],
  sockets = [ (name = "http", address = "127.0.0.1:8787", http = (), service = "relay") ],
);

const relayWorker :Workerd.Worker = (
  modules = [
    (name = "index.js", esModule = embed "src/index.js"),
    (name = "protocol.js", esModule = embed "src/protocol.js"),
    (name = "handshake.js", esModule = embed "src/handshake.js"),
    (name = "room.js", esModule = embed "src/room.js"),
    (name = "room_index.js", esModule = embed "src/room_index.js"),
  ],
  compatibilityDate = "2025-09-01",
  bindings = [
    (name = "ROOMS", durableObjectNamespace = "Room"),
    (name = "INDEX", durableObjectNamespace = "RoomIndex"),
    (name = "TEST_TIMING", fromEnvironment = "VELOWAY_RELAY_TEST_TIMING"),
  ],
  durableObjectNamespaces = [
    (className = "Room", uniqueKey = "veloway-relay-room", enableSql = true),
    (className = "RoomIndex", uniqueKey = "veloway-relay-index", enableSql = true),
  ],
  durableObjectStorage = (inMemory = void),
);
