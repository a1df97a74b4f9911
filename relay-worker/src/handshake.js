// The checks a WebSocket upgrade request must pass once the relay has
// accepted its room and token, with the same answers as the application's
// own relay gives. null when the request is a valid handshake.
import { errorResponse } from "./protocol.js";

function hasToken(request, name, token) {
  const v = request.headers.get(name);
  if (!v) return false;
  return v.split(",").some((part) => part.trim().toLowerCase() === token);
}

function notWebSocket(status, why) {
  return errorResponse([status, "websocket: the client is not using the websocket protocol: " + why]);
}

// Go's %q for the texts that can reach it here (header values).
function quote(s) {
  return JSON.stringify(s).replace(/[\u0080-\u009f]/g, (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
}

export function checkHandshake(request) {
  // A platform in front may drop the hop-by-hop Connection header of a real
  // handshake: it is looked at only when the Upgrade header is missing too.
  if (!hasToken(request, "Upgrade", "websocket")) {
    if (!hasToken(request, "Connection", "upgrade")) {
      return notWebSocket(400, "'upgrade' token not found in 'Connection' header");
    }
    return notWebSocket(400, "'websocket' token not found in 'Upgrade' header");
  }
  if (request.method !== "GET") return notWebSocket(405, "request method is not GET");
  // The platform completes the handshake itself and may not show its
  // headers: a missing one passes, a wrong one gets the usual answer.
  if (request.headers.has("Sec-WebSocket-Version") && !hasToken(request, "Sec-WebSocket-Version", "13")) {
    return errorResponse([400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"], {
      "Sec-WebSocket-Version": "13",
    });
  }
  const key = request.headers.get("Sec-WebSocket-Key");
  if (key !== null && !/^[A-Za-z0-9+/]{22}==$/.test(key.trim())) {
    return errorResponse([
      400,
      "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte length",
    ]);
  }

  // Browsers send Origin; a page of another site must not reach the relay's
  // channels with the user's network position. The application sends none.
  const origin = request.headers.get("Origin");
  if (!origin) return null;
  const host = request.headers.get("X-Relay-Host") ?? "";
  let originHost;
  try {
    originHost = new URL(origin).host;
  } catch {
    originHost = "";
  }
  if (originHost.toLowerCase() === host.toLowerCase()) return null;
  if (originHost === "") {
    return errorResponse([403, "request Origin " + quote(origin) + " is not a valid URL with a host"]);
  }
  return errorResponse([403, "request Origin " + quote(origin) + " is not authorized for Host " + quote(host)]);
}
