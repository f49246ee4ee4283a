"use strict";

// Device texts come from the network: they are only ever set as text, never as markup.
function deviceItem(device) {
  const item = document.createElement("li");
  const name = document.createElement("div");
  name.className = "name";
  name.textContent = device.name || device.id;
  item.appendChild(name);

  const txt = device.txtRecord || {};
  if (typeof txt.model === "string") {
    const model = document.createElement("div");
    model.className = "model";
    model.textContent = txt.model;
    item.appendChild(model);
  }

  const meta = document.createElement("div");
  meta.className = "meta";
  const seen = new Date(device.discoveredAt * 1000);
  meta.textContent = device.type + " · found " + seen.toLocaleTimeString();
  meta.title = device.id;
  item.appendChild(meta);
  return item;
}

// The list is read every few seconds. With hundreds of devices, building every card again
// each time would keep the page laying out and painting what did not change, on the same
// cores as the application: a card is kept by device id and built again only when what it
// shows has changed, and the list is touched only when a card or the order has.
const cards = { tcp: new Map(), udp: new Map() };

function shownOf(device) {
  const txt = device.txtRecord || {};
  return JSON.stringify([device.name, device.id, device.type, txt.model, device.discoveredAt]);
}

function fill(listId, devices) {
  const list = document.getElementById(listId);
  if (devices.length === 0) {
    cards[listId] = new Map();
    if (list.children.length === 1 && list.firstElementChild.className === "empty")
      return;
    const none = document.createElement("li");
    none.className = "empty";
    none.textContent = "No devices";
    list.replaceChildren(none);
    return;
  }
  const known = cards[listId];
  const kept = new Map();
  const items = [];
  for (const device of devices) {
    const shown = shownOf(device);
    let card = known.get(device.id);
    if (!card || card.shown !== shown)
      card = { shown, item: deviceItem(device) };
    kept.set(device.id, card);
    items.push(card.item);
  }
  cards[listId] = kept;
  const children = list.children;
  let unchanged = children.length === items.length;
  for (let i = 0; unchanged && i < items.length; ++i)
    unchanged = children[i] === items[i];
  if (!unchanged)
    list.replaceChildren(...items);
}

function setSummary(className, text) {
  const summary = document.getElementById("summary");
  if (summary.className !== className)
    summary.className = className;
  if (summary.textContent !== text)
    summary.textContent = text;
}

async function refresh() {
  try {
    const response = await fetch("/api/devices", { cache: "no-store" });
    if (!response.ok)
      throw new Error("HTTP " + response.status);
    const body = await response.json();
    fill("tcp", body.tcp || []);
    fill("udp", body.udp || []);
    const total = (body.totalTCP || 0) + (body.totalUDP || 0);
    setSummary("summary", total === 1 ? "1 device" : total + " devices");
  } catch (error) {
    setSummary("summary error", "Device list unavailable (" + error.message + ")");
  }
}

refresh();
setInterval(refresh, 3000);
