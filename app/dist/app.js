// Shows what the local API reports about the session, refreshed every 1.2 s.
"use strict";
const out = document.getElementById("session");
async function refresh() {
  try {
    const res = await fetch("/api/session", { cache: "no-store" });
    const text = await res.text();
    out.textContent = res.ok ? JSON.stringify(JSON.parse(text), null, 2) : text.trim();
  } catch (err) {
    out.textContent = String(err);
  }
}
refresh();
setInterval(refresh, 1200);
