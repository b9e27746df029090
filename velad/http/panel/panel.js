// velad's panel: the boards as velad knows them (/api/v1/boards), kept live
// by the event stream (/api/v1/events); switches write output bits with PUT.
// Plots are dygraphs (Debian's libjs-dygraphs, served by velad itself).
"use strict";

const WINDOW_MS = 60 * 1000;      // the plots show the last minute
const REDRAW_MS = 100;            // plots redraw at most this often
const REOPEN_MS = 2000;           // a stream that the browser gave up on is opened again
const FULL_SCALE_COUNTS = 4095;   // the raw value at analog_full_scale volts

const boardsElement = document.getElementById("boards");
const connection = document.getElementById("connection");
const message = document.getElementById("message");
const tokenInput = document.getElementById("token");

// name -> {section, link, ports: {number: view}, channels: {number: view}, fullScale}
let boards = new Map();
let stream = null;

function say(text) {
  message.textContent = text;
}

function setConnection(state, text) {
  connection.className = "connection " + state;
  connection.textContent = text;
}

function hex(value) {
  return "0x" + value.toString(16).padStart(2, "0");
}

function element(tag, attributes = {}, text = "") {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  if (text) node.textContent = text;
  return node;
}

// ---- a port: eight lamps (inputs) or switches (writable outputs) ----------

function portView(board, port) {
  const id = `port-${board.name}-${port.port}`;
  const row = element("div", {class: "port", role: "group", "aria-labelledby": id + "-name"});
  const kind = port.writable ? "output" : port.direction === "out" ? "output, read only" : "input";
  row.append(element("span", {id: id + "-name", class: "port-name"}, `Port ${port.port} (${kind})`));
  const bits = element("div", {class: "bits"});
  const cells = [];
  for (let bit = 7; bit >= 0; --bit) {
    let cell;
    if (port.writable) {
      cell = element("button", {
        type: "button",
        class: "switch",
        role: "switch",
        "aria-checked": "false",
        "aria-label": `Port ${port.port} bit ${bit}`,
        title: `bit ${bit}`,
      }, String(bit));
      cell.addEventListener("click", () => writeBit(board.name, port.port, bit, cell));
    } else {
      cell = element("span", {class: "lamp", role: "img", title: `bit ${bit}`}, String(bit));
    }
    cells[bit] = cell;
    bits.append(cell);
  }
  row.append(bits);
  const byte = element("output", {class: "hex", "aria-label": `Port ${port.port} byte`}, "--");
  row.append(byte);
  const view = {port: port.port, writable: port.writable, cells, byte, value: null};
  showPort(view, port.value);
  return {row, view};
}

function showPort(view, value) {
  view.value = value;
  view.byte.textContent = value === null ? "--" : hex(value);
  view.cells.forEach((cell, bit) => {
    const on = value !== null && ((value >> bit) & 1) === 1;
    if (view.writable) {
      cell.setAttribute("aria-checked", on ? "true" : "false");
    } else {
      cell.classList.toggle("on", on);
      cell.setAttribute("aria-label", `Port ${view.port} bit ${bit} ${value === null ? "unknown" : on ? "on" : "off"}`);
    }
  });
}

function authorization() {
  const token = tokenInput.value.trim();
  return token ? {Authorization: "Bearer " + token} : {};
}

async function writeBit(boardName, port, bit, cell) {
  const view = boards.get(boardName).ports[port];
  const level = view.value !== null && ((view.value >> bit) & 1) === 1 ? 0 : 1;
  say("");
  try {
    const response = await fetch(`/api/v1/boards/${boardName}/port/${port}/bit/${bit}`, {
      method: "PUT",
      headers: {"Content-Type": "text/plain", ...authorization()},
      body: String(level),
    });
    if (response.status === 204) return;  // the new byte arrives as an event
    const answer = await response.json().catch(() => ({error: response.statusText}));
    say(`Port ${port} bit ${bit} not written: ${answer.error}`);
    if (response.status === 401) {
      document.getElementById("token-box").open = true;
      tokenInput.focus();
    }
  } catch (error) {
    say(`Port ${port} bit ${bit} not written: velad cannot be reached`);
  }
}

// ---- an analog channel: a live plot of the last minute --------------------

function channelView(board, channel) {
  const id = `channel-${board.name}-${channel.channel}`;
  const figure = element("figure", {class: "channel"});
  const caption = element("figcaption", {id: id + "-caption"}, `Channel ${channel.channel}`);
  const reading = element("span", {class: "reading"}, "--");
  caption.append(": ", reading);
  const plot = element("div", {
    class: "plot",
    role: "img",
    "aria-label": `Channel ${channel.channel}: the last 60 seconds`,
  });
  plot.append(element("p", {class: "empty"}, "No samples yet"));
  figure.append(caption, plot);
  const view = {channel: channel.channel, fullScale: board.analog_full_scale, reading, plot,
                points: [], graph: null, dirty: false};
  if (channel.value !== null) addSample(view, channel.value);
  return {figure, view};
}

function addSample(view, value) {
  const now = Date.now();
  view.points.push([new Date(now), value]);
  while (view.points.length > 0 && view.points[0][0].getTime() < now - WINDOW_MS) view.points.shift();
  let text = String(value);
  if (view.fullScale) text += ` (${(value * view.fullScale / FULL_SCALE_COUNTS).toFixed(3)} V)`;
  view.reading.textContent = text;
  if (!view.dirty) {
    view.dirty = true;
    setTimeout(() => redraw(view), REDRAW_MS);
  }
}

function redraw(view) {
  view.dirty = false;
  const now = Date.now();
  const options = {file: view.points, dateWindow: [now - WINDOW_MS, now]};
  if (view.graph === null) {
    view.plot.textContent = "";
    view.graph = new Dygraph(view.plot, view.points, {
      labels: ["time", `channel ${view.channel}`],
      valueRange: [0, FULL_SCALE_COUNTS + 1],
      dateWindow: options.dateWindow,
      drawPoints: true,
      legend: "never",
      ylabel: "raw",
      interactionModel: {},
      axes: {x: {pixelsPerLabel: 90}},
      axisLabelFontSize: 12,
    });
  } else {
    view.graph.updateOptions(options);
  }
  view.plot.dataset.points = String(view.points.length);  // what the plot shows, for tests
}

// ---- boards ------------------------------------------------------------------

function boardView(board) {
  const section = element("section", {class: "board", "aria-labelledby": `board-${board.name}`});
  const heading = element("h2", {id: `board-${board.name}`}, board.name);
  const link = element("span", {class: "link"});
  heading.append(link);
  section.append(heading);
  const view = {section, link, ports: {}, channels: {}};
  for (const port of board.ports) {
    if (port.type === "analog") continue;
    const {row, view: portV} = portView(board, port);
    view.ports[port.port] = portV;
    section.append(row);
  }
  for (const channel of board.analog) {
    const {figure, view: channelV} = channelView(board, channel);
    view.channels[channel.channel] = channelV;
    section.append(figure);
  }
  showLink(view, board.link === "up");
  return view;
}

function showLink(view, up) {
  view.link.textContent = up ? "link up" : "link down";
  view.link.className = "link " + (up ? "up" : "down");
  view.section.classList.toggle("down", !up);
  for (const port of Object.values(view.ports)) {
    if (!port.writable) continue;
    for (const cell of port.cells) cell.disabled = !up;
  }
}

async function loadBoards() {
  const list = await (await fetch("/api/v1/boards")).json();
  const details = await Promise.all(
      list.map(async (b) => (await fetch(`/api/v1/boards/${b.name}`)).json()));
  const next = new Map();
  boardsElement.textContent = "";
  for (const board of details) {
    const view = boardView(board);
    next.set(board.name, view);
    boardsElement.append(view.section);
  }
  boards = next;
}

// ---- the event stream ------------------------------------------------------

function onEvent(kind, handler) {
  stream.addEventListener(kind, (event) => {
    const data = JSON.parse(event.data);
    const view = boards.get(data.board);
    if (view) handler(view, data);
  });
}

function openStream() {
  stream = new EventSource("/api/v1/events");
  stream.onopen = async () => {
    setConnection("live", "Live");
    say("");
  };
  stream.onerror = () => {
    setConnection("lost", "Connection lost: reconnecting\u2026");
    // The browser retries by itself unless the answer was not a stream.
    if (stream.readyState === EventSource.CLOSED) {
      stream.close();
      setTimeout(start, REOPEN_MS);
    }
  };
  onEvent("link", (view, data) => showLink(view, data.link === "up"));
  onEvent("port", (view, data) => {
    const port = view.ports[data.port];
    if (port) showPort(port, data.value);
  });
  onEvent("analog", (view, data) => {
    const channel = view.channels[data.channel];
    if (channel) addSample(channel, data.value);
  });
}

async function start() {
  try {
    await loadBoards();
    openStream();
  } catch (error) {
    setConnection("lost", "velad cannot be reached: trying again\u2026");
    setTimeout(start, REOPEN_MS);
  }
}

document.getElementById("token-form").addEventListener("submit", (event) => {
  event.preventDefault();
  say("The token is used for writes from now on.");
});

start();
