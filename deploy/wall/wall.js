// The fleet's wall. Asks the Prometheus of this page's own origin for one
// query per series family of the fleet's recording rules (never one per
// screen), decides each screen's state from them in plain functions, and
// renders rings, counts and tiles. Options in the page's address:
//   ?refresh=SECONDS  between two rounds of queries (default 30)
//   ?stale=SECONDS    rules' newest result older than this: stale (180)
//   ?timeout=SECONDS  a round that takes longer has failed (10)
"use strict";

const REFRESH_SECONDS = 30;
// The rules run every minute (prometheus.yml): three missed evaluations.
const STALE_AFTER_SECONDS = 180;
const TIMEOUT_SECONDS = 10;
const RING_ORDER = ["canary", "stable"];
const STATE_ORDER = { silent: 0, dark: 1, lit: 2 };

// timestamp() keeps the inventory's labels and tells when the rules last
// wrote each screen: the page's measure of how fresh the whole is.
const QUERIES = {
  inventory: "timestamp(quorvella:inventory_screen:info)",
  dark: "quorvella:screen_dark",
  silent: "quorvella:screen_silent",
  versions: "quorvella:screen_agent_version",
  behind: "quorvella:screen_behind",
  targets: "quorvella:ring_target_version:info",
};

// --- deciding: plain data in, plain data out --------------------------------

function isDigit(c) {
  return c !== undefined && c >= "0" && c <= "9";
}

// dpkg's ordering of the characters of a version's non-digit parts:
// "~" before the end, the end before letters, letters before the rest.
function charOrder(c) {
  if (c === undefined || isDigit(c)) return 0;
  if (c === "~") return -1;
  if (/[A-Za-z]/.test(c)) return c.charCodeAt(0);
  return c.charCodeAt(0) + 256;
}

function compareVersionPart(a, b) {
  let i = 0;
  let j = 0;
  while (i < a.length || j < b.length) {
    while ((i < a.length && !isDigit(a[i])) || (j < b.length && !isDigit(b[j]))) {
      const d = charOrder(a[i]) - charOrder(b[j]);
      if (d !== 0) return d;
      i++;
      j++;
    }
    while (a[i] === "0") i++;
    while (b[j] === "0") j++;
    let first = 0;
    while (isDigit(a[i]) && isDigit(b[j])) {
      if (first === 0) first = a.charCodeAt(i) - b.charCodeAt(j);
      i++;
      j++;
    }
    if (isDigit(a[i])) return 1;
    if (isDigit(b[j])) return -1;
    if (first !== 0) return first;
  }
  return 0;
}

function splitVersion(v) {
  const colon = v.indexOf(":");
  const epoch = colon >= 0 ? parseInt(v.slice(0, colon), 10) || 0 : 0;
  const rest = colon >= 0 ? v.slice(colon + 1) : v;
  const dash = rest.lastIndexOf("-");
  return dash >= 0 ? [epoch, rest.slice(0, dash), rest.slice(dash + 1)] : [epoch, rest, ""];
}

// Debian's order of versions, as dpkg --compare-versions: "1.10" is newer
// than "1.9", and "1.2~rc1" older than "1.2".
function compareVersions(a, b) {
  const [ea, ua, ra] = splitVersion(a);
  const [eb, ub, rb] = splitVersion(b);
  return ea - eb || compareVersionPart(ua, ub) || compareVersionPart(ra, rb);
}

function newestVersion(versions) {
  let newest = "";
  for (const v of versions) {
    if (v && v !== "unknown" && (newest === "" || compareVersions(v, newest) > 0)) newest = v;
  }
  return newest;
}

function ringRank(ring) {
  const at = RING_ORDER.indexOf(ring);
  return at >= 0 ? at : RING_ORDER.length;
}

const nameOrder = new Intl.Collator("en", { numeric: true }).compare;

function compareScreens(a, b) {
  return STATE_ORDER[a.state] - STATE_ORDER[b.state] || b.behind - a.behind ||
    nameOrder(a.instance, b.instance);
}

function instancesOf(result) {
  const set = new Set();
  for (const s of result) set.add(s.metric.instance);
  return set;
}

function newRing(name) {
  return { name, screens: [], lit: 0, dark: 0, silent: 0, behind: 0, target: "", onNewest: 0 };
}

// The fleet from the six queries' results (Prometheus' vector results,
// keyed as QUERIES): the screens of the inventory with their states, per
// ring its counts and target, the newest version and how far it has gone,
// and how old the rules' newest result was when Prometheus answered.
function fleetFromResults(results) {
  const dark = instancesOf(results.dark);
  const silent = instancesOf(results.silent);
  const behind = instancesOf(results.behind);
  const version = new Map();
  for (const s of results.versions) version.set(s.metric.instance, s.metric.version || "");
  const rings = new Map();
  const ring = (name) => {
    if (!rings.has(name)) rings.set(name, newRing(name));
    return rings.get(name);
  };
  for (const s of results.targets) ring(s.metric.ring || "").target = s.metric.version || "";

  let evaluatedAt = 0;
  let newestResult = 0;
  for (const s of results.inventory) {
    const m = s.metric;
    const state = silent.has(m.instance) ? "silent" : dark.has(m.instance) ? "dark" : "lit";
    const screen = {
      instance: m.instance,
      ring: m.ring || "",
      site: m.site || "",
      version: version.get(m.instance) || "",
      state,
      behind: behind.has(m.instance) ? 1 : 0,
    };
    const r = ring(screen.ring);
    r.screens.push(screen);
    r[state]++;
    r.behind += screen.behind;
    evaluatedAt = Math.max(evaluatedAt, s.value[0]);
    newestResult = Math.max(newestResult, Number(s.value[1]));
  }

  const targets = [...rings.values()].map((r) => r.target);
  const newest = newestVersion(targets.some((t) => t) ? targets : [...version.values()]);
  for (const r of rings.values()) {
    r.screens.sort(compareScreens);
    r.onNewest = r.screens.filter((s) => s.version === newest).length;
  }
  const ordered = [...rings.values()]
    .filter((r) => r.screens.length > 0 || r.target)
    .sort((a, b) => ringRank(a.name) - ringRank(b.name) || nameOrder(a.name, b.name));
  return {
    rings: ordered,
    screens: ordered.reduce((n, r) => n + r.screens.length, 0),
    newest,
    age: evaluatedAt && newestResult ? evaluatedAt - newestResult : 0,
  };
}

// What the header says: ok only when Prometheus answered, the inventory
// has screens and the rules ran recently.
function statusOf(fleet, staleAfter) {
  if (fleet.screens === 0) return "empty";
  if (fleet.age > staleAfter) return "stale";
  return "ok";
}

// --- doing: Prometheus and the page ------------------------------------------

const params = new URLSearchParams(location.search);
const numberParam = (name, fallback) => {
  const n = Number(params.get(name));
  return params.has(name) && n > 0 ? n : fallback;
};
const REFRESH = numberParam("refresh", REFRESH_SECONDS);
const STALE_AFTER = numberParam("stale", STALE_AFTER_SECONDS);
const TIMEOUT = numberParam("timeout", TIMEOUT_SECONDS);
// Served by Prometheus under PREFIX/user/; in front of it, a web server
// passes /api/ on.
const API = (() => {
  const at = location.pathname.indexOf("/user/");
  return (at >= 0 ? location.pathname.slice(0, at) : "") + "/api/v1/query?query=";
})();

async function query(expr, signal) {
  const response = await fetch(API + encodeURIComponent(expr), { cache: "no-store", signal });
  let body;
  try {
    body = await response.json();
  } catch (e) {
    throw new Error(`HTTP ${response.status} from ${response.url}, not Prometheus' answer`);
  }
  if (body.status !== "success") throw new Error(`${body.error || "HTTP " + response.status} (${expr})`);
  if (body.data.resultType !== "vector") throw new Error(`${expr}: a ${body.data.resultType}, not a vector`);
  return body.data.result;
}

async function queryAll() {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), TIMEOUT * 1000);
  try {
    const names = Object.keys(QUERIES);
    const answers = await Promise.all(names.map((n) => query(QUERIES[n], abort.signal)));
    return Object.fromEntries(names.map((n, i) => [n, answers[i]]));
  } catch (e) {
    throw abort.signal.aborted ? new Error(`no answer within ${TIMEOUT} s`) : e;
  } finally {
    clearTimeout(timer);
  }
}

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
const esc = (s) => String(s).replace(/[&<>"']/g, (c) => ESCAPES[c]);

// A pulled screen's name is host:port, the port nearly always the
// exporter's: the tile shows it only when it is another.
const EXPORTER_PORT = ":9256";
const shortName = (instance) =>
  instance.endsWith(EXPORTER_PORT) ? instance.slice(0, -EXPORTER_PORT.length) : instance;

// One string per ring, set in one go: at 5,000 screens, one parse is far
// cheaper than 5,000 element insertions.
function tilesHtml(screens) {
  let html = "";
  for (const s of screens) {
    const instance = esc(s.instance);
    html += `<li class="tile s-${s.state}${s.behind ? " behind" : ""}" data-instance="${instance}"` +
      ` data-state="${s.state}" data-behind="${s.behind}" title="${instance}">` +
      `<span class="st">${s.state}</span>` + (s.behind ? '<span class="bh">behind</span>' : "") +
      `<b class="nm">${esc(shortName(s.instance))}</b><span class="si">${esc(s.site || "no site")}</span>` +
      `<span class="vs">${esc(s.version || "no version")}</span></li>`;
  }
  return html;
}

function countsHtml(fleet) {
  const row = (name, label, c, target) =>
    `<tr data-ring="${esc(name)}"><th scope="row">${esc(label)}</th>` +
    ["screens", "lit", "dark", "silent", "behind"]
      .map((k) => `<td data-count="${k}"${k !== "screens" && k !== "lit" && c[k] ? ' class="bad"' : ""}>${c[k]}</td>`)
      .join("") + `<td>${esc(target)}</td></tr>`;
  const all = { screens: 0, lit: 0, dark: 0, silent: 0, behind: 0 };
  let html = "";
  for (const r of fleet.rings) {
    const c = { screens: r.screens.length, lit: r.lit, dark: r.dark, silent: r.silent, behind: r.behind };
    for (const k in all) all[k] += c[k];
    html += row(r.name, r.name, c, r.target || "none");
  }
  return html + row("", "all", all, "");
}

function rolloutHtml(fleet) {
  if (!fleet.newest) return "<h2>Rollout</h2><p>No version known.</p>";
  let html = `<h2>Rollout of <span id="newest">${esc(fleet.newest)}</span></h2>`;
  for (const r of fleet.rings) {
    const of = r.screens.length;
    const percent = of ? Math.floor((100 * r.onNewest) / of) : 0;
    html += `<div class="progress" data-ring="${esc(r.name)}" data-on="${r.onNewest}" data-of="${of}">` +
      `<span class="label">${esc(r.name)}: ${r.onNewest} of ${of} screens (${percent}%)` +
      `${r.target === fleet.newest ? "" : ", not its ring's version yet"}</span>` +
      `<span class="bar"><span style="width:${percent}%"></span></span></div>`;
  }
  return html;
}

// Each ring's section and the tiles it shows, by ring.
const shown = new Map();
const shownHtml = new Map();

function renderRings(fleet) {
  const holder = document.getElementById("rings");
  const wanted = new Set(fleet.rings.map((r) => r.name));
  for (const [name, section] of shown) {
    if (!wanted.has(name)) {
      section.remove();
      shown.delete(name);
      shownHtml.delete(name);
    }
  }
  for (const r of fleet.rings) {
    let section = shown.get(r.name);
    if (!section) {
      section = document.createElement("section");
      section.className = "ring";
      section.dataset.ring = r.name;
      section.innerHTML = `<h2>${esc(r.name)}</h2><ol class="tiles"></ol>`;
      shown.set(r.name, section);
    }
    holder.appendChild(section); // in the fleet's order, moved if it was elsewhere
    const html = tilesHtml(r.screens);
    // A refresh that changes nothing touches nothing.
    if (shownHtml.get(r.name) !== html) {
      section.lastChild.innerHTML = html;
      shownHtml.set(r.name, html);
    }
  }
}

function render(fleet) {
  document.querySelector("#counts tbody").innerHTML = countsHtml(fleet);
  document.getElementById("rollout").innerHTML = rolloutHtml(fleet);
  renderRings(fleet);
}

const clock = (t) => new Date(t).toTimeString().slice(0, 8);
const ago = (ms) => (ms < 120000 ? `${Math.round(ms / 1000)} s` : `${Math.round(ms / 60000)} min`);

function showStatus(state, text) {
  document.body.dataset.state = state;
  const status = document.getElementById("status");
  status.dataset.state = state;
  status.textContent = text;
}

let lastGood = 0;

function statusText(state, fleet) {
  const when = `at ${clock(lastGood)}`;
  if (state === "empty") {
    return `No screen in the inventory (quorvella:inventory_screen:info), ${when}: are the fleet's rules loaded?`;
  }
  if (state === "stale") {
    return `STALE: Prometheus answers, but its rules last ran ${ago(fleet.age * 1000)} before ${clock(lastGood)}.`;
  }
  return `${fleet.screens} screens, ${when}; the rules ran ${ago(fleet.age * 1000)} before.`;
}

function showTiming(screens) {
  const ms = (name) => performance.getEntriesByName(name).pop().duration.toFixed(1);
  const timing = document.getElementById("timing");
  timing.dataset.screens = screens;
  timing.dataset.fetchMs = ms("wall-fetch");
  timing.dataset.renderMs = ms("wall-render");
  timing.dataset.frameMs = ms("wall-frame");
  timing.textContent = `${screens} screens: queries ${timing.dataset.fetchMs} ms, ` +
    `render ${timing.dataset.renderMs} ms, to the next frame ${timing.dataset.frameMs} ms`;
}

async function refresh() {
  performance.mark("wall-fetch-start");
  let results;
  try {
    results = await queryAll();
  } catch (e) {
    const since = lastGood ? `; what is shown is from ${clock(lastGood)}, ${ago(Date.now() - lastGood)} ago` : "";
    showStatus("error", `Prometheus does not answer: ${e.message}${since}.`);
    return;
  }
  performance.measure("wall-fetch", "wall-fetch-start");
  performance.mark("wall-render-start");
  const fleet = fleetFromResults(results);
  render(fleet);
  lastGood = Date.now();
  const state = statusOf(fleet, STALE_AFTER);
  showStatus(state, statusText(state, fleet));
  performance.measure("wall-render", "wall-render-start");
  // Style, layout and paint come after the script: measured to the frame
  // that shows them.
  await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
  performance.measure("wall-frame", "wall-render-start");
  showTiming(fleet.screens);
}

async function loop() {
  for (;;) {
    await refresh();
    await new Promise((done) => setTimeout(done, REFRESH * 1000));
  }
}

loop();
