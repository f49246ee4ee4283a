"use strict";

function setText(id, text) {
  document.getElementById(id).textContent = text;
}

// Until the application hands over the record, the query's id is all we know.
const queryId = new URLSearchParams(window.location.search).get("id");
if (queryId)
  setText("title", queryId);

// Called by the application after every finished load with the device's record:
// id, name, isManual, manualHost, manualPort, type, txtRecord, discoveredAt.
// Every text is set as text, never as markup: names come from the network.
function loadDeviceData(device) {
  if (!device || typeof device !== "object")
    return;
  setText("title", device.name || device.id || "Device workspace");
  setText("name", device.name || "");
  setText("id", device.id || "");
  setText("source", device.isManual
    ? "Added by hand (" + device.manualHost + ":" + device.manualPort + ")"
    : "Found on the network");
  setText("type", device.type || "");
  const seen = new Date(Number(device.discoveredAt) * 1000);
  setText("discoveredAt", isNaN(seen.getTime()) ? "" : seen.toLocaleString());

  const rows = document.getElementById("txt");
  rows.replaceChildren();
  const entries = Object.entries(device.txtRecord || {}).sort(([a], [b]) => a.localeCompare(b));
  if (entries.length === 0) {
    const row = rows.insertRow();
    const cell = row.insertCell();
    cell.colSpan = 2;
    cell.className = "muted";
    cell.textContent = "No entries";
  }
  for (const [key, value] of entries) {
    const row = rows.insertRow();
    row.insertCell().textContent = key;
    row.insertCell().textContent = String(value);
  }

  document.getElementById("waiting").hidden = true;
  document.getElementById("record").hidden = false;
}

// Inside the application the page asks it to close the workspace; in an ordinary browser
// there is no application to ask, so it goes back to the overview.
document.getElementById("close").addEventListener("click", () => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (handlers && handlers.closeManage)
    handlers.closeManage.postMessage("close");
  else
    window.location.href = "/";
});

document.getElementById("file").addEventListener("change", (event) => {
  const files = Array.from(event.target.files || []);
  setText("fileName", files.length ? files.map((f) => f.name).join(", ") : "No file chosen");
});
