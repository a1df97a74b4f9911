# The relay Worker under workerd on this machine: the same modules and
# Durable Objects a deployment gets. Objects keep their storage and alarms on
# disk, in the folder dev.sh names for the "storage" service
# (--directory-path), and stay in memory: workerd would otherwise evict an
# idle object after 10 seconds and, with in-memory storage, lose its room,
# where the platform keeps both. dev.sh sets the listening address with
# --socket-addr; TEST_TIMING is empty unless dev.sh runs in test mode.
using Workerd = import "/workerd/workerd.capnp";

const config :Workerd.Config = (
  services = [
    (name = "relay", worker = .relayWorker),
    (name = "storage", disk = (writable = true)),
  ],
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
    (className = "Room", uniqueKey = "veloway-relay-room", enableSql = true, preventEviction = true),
    (className = "RoomIndex", uniqueKey = "veloway-relay-index", enableSql = true, preventEviction = true),
  ],
  durableObjectStorage = (localDisk = "storage"),
);
