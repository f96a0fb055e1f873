// The editor page. Talks only to its own server; every request that changes
// something carries the access token in the X-Editor-Token header.
"use strict";

const state = {
  token: "",
  fields: null,     // the /api/fields answer: every record's keys, and the feed form's groups
  doc: null,        // the /api/feeds answer: version, feeds, watchlist, top
  info: null,       // the /api/state answer
  health: null,     // the /api/status answer: the service's status record
  editing: null,    // {list, index, record, form}
  topForm: null,
  dirty: false,
};

// ---- small helpers ----

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k === "text") node.textContent = v;
    else if (k === "class") node.className = v;
    else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else if (v === true) node.setAttribute(k, "");
    else node.setAttribute(k, v);
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

const $ = (id) => document.getElementById(id);
const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
const has = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);

function setStatus(text, kind) {
  const s = $("status");
  s.textContent = text || "";
  s.className = kind || "";
}

function markDirty() {
  state.dirty = true;
  setStatus("Unsaved changes.", "warn");
}

async function api(method, path, body) {
  const headers = {};
  if (method !== "GET") {
    headers["Content-Type"] = "application/json";
    headers["X-Editor-Token"] = state.token;
  }
  const res = await fetch(path, {
    method, headers, credentials: "same-origin",
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  let data = {};
  try { data = await res.json(); } catch (e) { data = { error: "no answer (" + res.status + ")" }; }
  return { status: res.status, data };
}

function formatTime(unix) {
  if (!unix) return "never";
  return new Date(unix * 1000).toISOString().replace("T", " ").replace(/\.\d+Z$/, " UTC");
}

// ---- forms built from the schema ----

// A flag's default, as the schema gives it.
function flagDefault(def) { return def.default === "true"; }

// Each key in plain words, from the schema; the key itself is shown small
// beside it.
function plain(key) {
  const schema = state.fields;
  if (schema)
    for (const kind of ["feed", "watch", "top", "page_watch", "section"])
      for (const def of schema[kind] || []) if (def.key === key) return def.label || key;
  return key;
}

const HTTP_URL = /^https?:\/\/(\[[0-9A-Fa-f:.]+\]|[^\s\/?#@:\[\]]+)(:\d*)?([\/?#]\S*)?$/i;

// What is wrong with a field's text as typed, in plain words; "" when
// nothing is. The server checks again, and the service's reader last.
function fieldProblem(def, text) {
  const t = text.trim();
  if (def.kind === "count" || def.kind === "opt_count") {
    if (t !== "" && !/^\d+$/.test(t)) return "Give a whole number, 0 or more, or leave it empty for the default (" + def.default + ").";
  } else if (def.kind === "opt_signed") {
    if (t !== "" && !/^-?\d+$/.test(t)) return "Give a whole number, or leave it empty for none.";
  } else if (def.key === "url" || def.key === "site") {
    if (t === "") return def.kind === "text" ? "Required: the whole address, starting with https:// or http://." : "";
    const bare = t.replace(/^(https?:\/\/)[^\s\/?#]*@/i, "$1");
    if (!HTTP_URL.test(bare))
      return "Give the whole address, starting with https:// or http:// (for example https://example.org/feed.xml).";
  }
  return "";
}

function fieldShell(def, path, control) {
  const id = "f-" + path;
  const hint = el("small", { class: "hint", id: id + "-hint", text: "default: " + def.default + " \u2014 " + def.help });
  const error = el("div", { class: "field-error", id: id + "-error", "aria-live": "polite" });
  const labelled = control.matches && control.matches("input, select, textarea") ? control : control.querySelector("input, select, textarea");
  if (labelled) labelled.setAttribute("aria-describedby", id + "-hint " + id + "-error");
  return el("div", { class: "field", "data-path": path },
    el("label", { for: id }, def.label || def.key, " ", el("code", { class: "key", text: def.key })),
    control, hint, error);
}

function setFieldError(field, message) {
  field.classList.toggle("has-error", !!message);
  field.querySelector(".field-error").textContent = message || "";
  const control = field.querySelector("input, select, textarea");
  if (control) control.setAttribute("aria-invalid", message ? "true" : "false");
}

// Builds controls for one record's fields. Returns {node, read()}, where
// read() gives the fields to send: a value left as it was comes back as it
// came (or stays absent), so that untouched keys are not rewritten.
function buildRecordForm(kind, fields, prefix) {
  const defs = state.fields[kind];
  const node = el("div", { class: "record-form" });
  const readers = [];
  const built = {};
  for (const def of defs) {
    const path = prefix + def.key;
    const present = has(fields, def.key);
    const original = fields[def.key];
    const b = buildControl(def, path, present, original);
    built[def.key] = b.node;
    readers.push([def.key, present, original, b.read]);
  }
  if (kind === "feed") {
    node.className = "record-groups";
    const placed = new Set();
    // The feed form in groups; only the first is open at first.
    state.fields.groups.forEach((title, i) => {
      const inner = el("div", { class: "record-form" });
      for (const d of defs) if (d.group === title) { inner.append(built[d.key]); placed.add(d.key); }
      node.append(el("details", { class: "group", open: i === 0 }, el("summary", { text: title }), inner));
    });
    const rest = defs.filter((d) => !placed.has(d.key));
    if (rest.length) node.lastChild.lastChild.append(...rest.map((d) => built[d.key]));
  } else {
    for (const def of defs) node.append(built[def.key]);
  }
  return {
    node,
    read() {
      const out = {};
      for (const [key, present, original, read] of readers) {
        const r = read();
        if (r.unchanged) { if (present) out[key] = clone(original); }
        else if (r.absent !== true) out[key] = r.value;
      }
      return out;
    },
  };
}

function buildControl(def, path, present, original) {
  const id = "f-" + path;
  switch (def.kind) {
    case "text":
    case "opt_text":
    case "count":
    case "opt_count":
    case "opt_signed": {
      const numeric = def.kind.includes("count") || def.kind === "opt_signed";
      const shown = original === null || original === undefined ? "" : String(original);
      const input = el("input", { id, type: "text", value: shown, placeholder: def.default,
        inputmode: numeric ? "numeric" : null, name: def.key, required: def.kind === "text" });
      const node = fieldShell(def, path, input);
      input.addEventListener("input", () => setFieldError(node, fieldProblem(def, input.value)));
      return {
        node,
        read() {
          if (input.value === shown) return { unchanged: true };
          if (input.value === "" && def.kind !== "text") return { absent: true };
          return { value: input.value };
        },
      };
    }
    case "text_list": {
      const shown = Array.isArray(original) ? original.join("\n") : "";
      const area = el("textarea", { id, rows: 2, placeholder: "one per line; default: " + def.default, name: def.key });
      area.value = shown;
      return {
        node: fieldShell(def, path, area),
        read() {
          if (area.value === shown) return { unchanged: true };
          const lines = area.value.split("\n").map((l) => l.replace(/\r$/, "")).filter((l) => l.trim() !== "");
          return lines.length ? { value: lines } : { absent: true };
        },
      };
    }
    case "flag": {
      const initial = typeof original === "boolean" ? original : flagDefault(def);
      const box = el("input", { id, type: "checkbox", name: def.key });
      box.checked = initial;
      return {
        node: fieldShell(def, path, box),
        read() {
          if (box.checked === initial) return { unchanged: true };
          return box.checked === flagDefault(def) ? { absent: true } : { value: box.checked };
        },
      };
    }
    case "dedup": {
      const select = el("select", { id, name: def.key },
        el("option", { value: "", text: "default (guid)" }),
        el("option", { value: "guid", text: "guid" }),
        el("option", { value: "guid+date", text: "guid+date" }));
      const shown = typeof original === "string" ? original : "";
      select.value = shown;
      return {
        node: fieldShell(def, path, select),
        read() {
          if (select.value === shown) return { unchanged: true };
          return select.value === "" ? { absent: true } : { value: select.value };
        },
      };
    }
    case "webhook": return buildWebhook(def, path, present, original);
    case "page_watch": return buildPageWatch(def, path, original);
    case "sections": return buildSections(def, path, original);
  }
  return { node: el("div"), read: () => ({ unchanged: true }) };
}

// A stored webhook is never sent to the page: it shows masked, and "keep"
// asks the server to keep what the file holds.
function buildWebhook(def, path, present, original) {
  const stored = original && typeof original === "object" && !original.empty;
  const select = el("select", { id: "f-" + path, name: "webhook_mode" });
  if (stored) select.append(el("option", { value: "keep", text: "keep the stored webhook: " + original.masked }));
  select.append(
    el("option", { value: "default", text: "use the default webhook" }),
    el("option", { value: "none", text: "no webhook for this feed (empty)" }),
    el("option", { value: "new", text: "set a new webhook\u2026" }));
  const initial = stored ? "keep" : original && original.empty ? "none" : "default";
  select.value = initial;
  const input = el("input", { type: "password", name: "webhook_new", placeholder: "https://chat.googleapis.com/v1/spaces/\u2026",
    class: "webhook-new", hidden: true, autocomplete: "off", "aria-label": "the new webhook's address" });
  select.addEventListener("change", () => { input.hidden = select.value !== "new"; });
  const box = el("div", { class: "webhook" }, select, input);
  return {
    node: fieldShell(def, path, box),
    read() {
      if (select.value === initial && initial !== "new") return { unchanged: true };
      switch (select.value) {
        case "keep": return { value: { keep: true } };
        case "default": return { absent: true };
        case "none": return { value: "" };
        default: return { value: input.value };
      }
    },
  };
}

function buildPageWatch(def, path, original) {
  const on = original !== null && original !== undefined;
  const box = el("input", { id: "f-" + path, type: "checkbox", name: "page_watch" });
  box.checked = on;
  const inner = buildRecordForm("page_watch", on ? original.fields : {}, path + ".");
  inner.node.hidden = !on;
  box.addEventListener("change", () => { inner.node.hidden = !box.checked; });
  return {
    node: fieldShell(def, path, el("div", { class: "nested" }, box, inner.node)),
    read() {
      if (!box.checked) return on ? { absent: true } : { unchanged: true };
      return { value: { fields: inner.read() } };
    },
  };
}

function buildSections(def, path, original) {
  const list = el("div", { class: "sections" });
  const items = [];
  let changed = false;
  function addSection(section) {
    const entry = { id: section ? section.id : null };
    entry.form = buildRecordForm("section", section ? section.fields : {}, path + "." + items.length + ".");
    entry.node = el("fieldset", { class: "section" }, el("legend", { text: "section" }), entry.form.node,
      el("button", { type: "button", text: "Remove section", onclick: () => {
        items.splice(items.indexOf(entry), 1); entry.node.remove(); changed = true; } }));
    items.push(entry);
    list.append(entry.node);
  }
  for (const s of Array.isArray(original) ? original : []) addSection(s);
  const add = el("button", { type: "button", text: "Add section", onclick: () => { addSection(null); changed = true; } });
  return {
    node: fieldShell(def, path, el("div", { class: "nested" }, list, add)),
    read() {
      const value = items.map((e) => ({ id: e.id, fields: e.form.read() }));
      if (!changed && original !== undefined && JSON.stringify(value) === JSON.stringify(original)) return { unchanged: true };
      if (!value.length) return original === undefined ? { unchanged: true } : { absent: true };
      return { value };
    },
  };
}

// ---- lists ----

// record.state_key is the server's: where the feeds file on disk puts the
// feed's state (absent for a feed not saved yet).
function feedStateText(record) {
  if (!state.info || state.info.error) return "";
  const fields = record.fields;
  const parts = [];
  const st = record.state_key === undefined ? undefined : state.info.feeds[record.state_key];
  const seeded = state.info.seeded.includes(fields.url);
  if (st) parts.push("seen " + st.seen);
  parts.push(seeded ? "seeded" : "not seeded");
  if (st && st.fail_streak) parts.push("failing \u00d7" + st.fail_streak + (st.failure_alerted ? " (alerted)" : ""));
  if (st && st.paused_until && st.paused_until > state.info.now)
    parts.push("burst hold until " + formatTime(st.paused_until) + " (strike " + st.burst_strikes + ")");
  else if (st && st.burst_strikes) parts.push("burst strikes " + st.burst_strikes);
  return parts.join(" \u00b7 ");
}

// The service's status record for a feed, matched by its (masked) address.
function feedHealth(fields) {
  const h = state.health;
  if (!h || !Array.isArray(h.feeds)) return null;
  return h.feeds.find((f) => f.url === fields.url) || null;
}

function healthText(fields) {
  const h = state.health;
  if (!h || h.record === "off") return "";
  if (h.record === "absent") return "the service has not run yet";
  if (h.record === "unreadable") return "status record unreadable";
  const f = feedHealth(fields);
  if (!f) return fields.enabled === false ? "disabled" : "not in the last pass";
  const parts = [];
  if (f.skipped_until)
    parts.push("waiting until " + f.skipped_until.replace("T", " ").replace("Z", " UTC") +
      (f.skip_reason ? " (" + f.skip_reason + ")" : ""));
  if (f.last_error) parts.push("error: " + f.last_error + (f.last_cause ? " (" + f.last_cause + ")" : ""));
  parts.push("last success " + (f.last_success ? f.last_success.replace("T", " ").replace("Z", " UTC") : "never"));
  if (f.pending) parts.push(f.pending + " pending");
  parts.push("room " + (f.room || "none"));
  return parts.join(" \u00b7 ");
}

function serviceText() {
  const h = state.health;
  if (!h || h.record === "off") return "";
  if (h.record === "absent") return "The service has not run yet: there is no status record at " + h.path + ".";
  if (h.record === "unreadable") return "The status record " + h.path + " does not read: " + h.error;
  const when = h.last_pass_end ? h.last_pass_end.replace("T", " ").replace("Z", " UTC") : "never";
  const note = h.record === "stale" ? " That is more than two poll intervals ago: the service may not be running." : "";
  const file = h.feeds_file_error ? " It could not read the feeds file: " + h.feeds_file_error : "";
  return "The service last finished a pass at " + when + "." + note + file;
}

const FILTER_KEYS = ["include_categories", "exclude_categories", "include_titles", "exclude_titles",
  "include_text", "exclude_text"];

function filtersText(fields) {
  const parts = [];
  for (const k of FILTER_KEYS) if (Array.isArray(fields[k]) && fields[k].length) parts.push(k + ": " + fields[k].join(", "));
  if (fields.max_age_days !== undefined && fields.max_age_days !== null) parts.push("max_age_days: " + fields.max_age_days);
  if (fields.page_watch) parts.push("page watch");
  return parts.join("; ") || "none";
}

function move(list, index, delta) {
  const to = index + delta;
  if (to < 0 || to >= list.length) return;
  [list[index], list[to]] = [list[to], list[index]];
  markDirty();
  render();
}

function renderFeeds() {
  const body = $("feeds-table").tBodies[0];
  body.replaceChildren();
  state.doc.feeds.forEach((record, i) => {
    const f = record.fields;
    const on = el("input", { type: "checkbox", "aria-label": "enabled", class: "enabled-toggle" });
    on.checked = f.enabled !== false;
    on.addEventListener("change", () => {
      if (on.checked) { if (record.orig && record.orig.enabled === true) f.enabled = true; else delete f.enabled; }
      else f.enabled = false;
      markDirty();
      render();
    });
    const label = typeof f.label === "string" ? f.label : "";
    body.append(el("tr", { class: f.enabled === false ? "disabled" : null, "data-index": i },
      el("td", { text: i + 1 }),
      el("td", {}, on),
      el("td", { class: "label", text: label || "\u2014" }),
      el("td", { class: "url", text: f.url || "" }),
      el("td", { class: "filters", text: filtersText(f) }),
      el("td", { class: "state", text: feedStateText(record) }),
      el("td", { class: "health" + (feedHealth(f) && feedHealth(f).last_error ? " error" : ""), text: healthText(f) }),
      rowButtons("feeds", i)));
  });
  $("feeds-table").hidden = !state.doc.feeds.length;
  $("first-start").hidden = state.doc.feeds.length > 0 || !!state.doc.error;
  const service = serviceText();
  $("service-health").textContent = service;
  $("service-health").className = state.health && state.health.record !== "current" ? "warn" : "";
}

// Edit, move up, move down and remove, for entry i of a list ("feeds" or
// "watchlist").
function rowButtons(list, i) {
  return el("td", { class: "buttons" },
    el("button", { type: "button", text: "Edit", class: "edit", onclick: () => openEditor(list, i) }),
    el("button", { type: "button", text: "\u2191", title: "move up", onclick: () => move(state.doc[list], i, -1) }),
    el("button", { type: "button", text: "\u2193", title: "move down", onclick: () => move(state.doc[list], i, 1) }),
    el("button", { type: "button", text: "Remove", onclick: () => {
      state.doc[list].splice(i, 1); closeEditor(); markDirty(); render(); } }));
}

function renderWatchlist() {
  const body = $("watch-table").tBodies[0];
  body.replaceChildren();
  state.doc.watchlist.forEach((record, i) => {
    const f = record.fields;
    let st = "";
    if (state.info && !state.info.error) {
      const w = state.info.watch[f.site];
      st = w ? "checked " + formatTime(w.last_checked) + (w.found ? " \u00b7 found " + w.found : "") : "not checked yet";
    }
    body.append(el("tr", { "data-index": i },
      el("td", { text: i + 1 }),
      el("td", { text: f.label || "" }),
      el("td", { class: "url", text: f.site || "" }),
      el("td", { text: (f.candidates || []).join(", ") }),
      el("td", { class: "state", text: st }),
      rowButtons("watchlist", i)));
  });
  if (!state.doc.watchlist.length) body.append(el("tr", {}, el("td", { colspan: 6, text: "No watched sites." })));
}

function render() {
  const d = state.doc;
  $("file-info").textContent = "Feeds file " + d.feeds_file + (d.exists ? "" : " (not there yet: saving creates it)") +
    " \u00b7 state file " + d.state_file + " \u00b7 default webhook " + (d.default_webhook || "none");
  renderFeeds();
  renderWatchlist();
}

// ---- the record editor ----

function openEditor(list, index, fresh) {
  const record = fresh || state.doc[list][index];
  const kind = list === "feeds" ? "feed" : "watch";
  const form = buildRecordForm(kind, record.fields, "");
  state.editing = { list, index, record, form, fresh: !!fresh };
  $("editor-title").textContent = (fresh ? "New " : "Edit ") + (kind === "feed" ? "feed" : "watched site");
  $("editor-form").replaceChildren(form.node);
  $("editor-preview").hidden = kind !== "feed";
  $("editor-test").hidden = kind !== "feed";
  $("editor-outcome").textContent = "";
  $("editor").hidden = false;
  $("preview").hidden = true;
  $("editor").scrollIntoView({ block: "start" });
}

function closeEditor() {
  state.editing = null;
  $("editor").hidden = true;
  $("preview").hidden = true;
}

function editedView() {
  const e = state.editing;
  return { id: e.record.id, fields: e.form.read() };
}

function applyEditor() {
  const e = state.editing;
  if (!e) return;
  const view = editedView();
  if (e.list === "feeds") {
    const url = typeof view.fields.url === "string" ? view.fields.url.trim() : "";
    if (!url) { showFieldError(["url"], "A feed needs its address: the whole address, starting with https:// or http://."); return; }
    const problem = fieldProblem({ key: "url", kind: "text" }, url);
    if (problem) { showFieldError(["url"], problem); return; }
  }
  const record = { id: view.id, fields: view.fields, orig: e.record.orig, state_key: e.record.state_key };
  if (e.fresh) state.doc[e.list].push(record);
  else state.doc[e.list][e.index] = record;
  closeEditor();
  markDirty();
  render();
  if (e.list === "feeds") {
    const twins = state.doc.feeds.filter((r) => r !== record && r.fields.url === record.fields.url);
    if (twins.length)
      setStatus("Another feed has the same address " + record.fields.url + ": the two would share what was seen, " +
        "so each entry would be posted by only one of them. Unsaved changes.", "warn");
  }
}

function showFieldError(path, message) {
  document.querySelectorAll(".field.has-error").forEach((n) => setFieldError(n, ""));
  for (let n = path.length; n > 0; n--) {
    const field = document.querySelector('#editor-form .field[data-path="' + path.slice(0, n).join(".") + '"]');
    if (field) {
      for (let d = field.closest("details"); d; d = d.parentElement.closest("details")) d.open = true;
      setFieldError(field, message);
      field.scrollIntoView({ block: "center" });
      const control = field.querySelector("input, select, textarea");
      if (control) control.focus();
      return;
    }
  }
  $("editor-outcome").textContent = message;
  $("editor-outcome").className = "error";
}


async function preview() {
  const out = $("editor-outcome");
  out.textContent = "Fetching the feed\u2026";
  out.className = "";
  const { status, data } = await api("POST", "/api/preview", { version: state.doc.version, feed: editedView() });
  if (status === 422) { out.textContent = ""; showFieldError(data.path.slice(2), data.error); return; }
  if (status !== 200) { out.textContent = data.error; out.className = "error"; return; }
  out.textContent = "";
  $("preview-title").textContent = data.channel_title ? "\u2014 " + data.channel_title : "";
  $("preview-notes").replaceChildren(...data.notes.map((n) => el("li", { text: n })));
  const body = $("preview-table").tBodies[0];
  body.replaceChildren(...data.entries.map((e) => el("tr", { class: "verdict-" + e.verdict.replace(/ /g, "-") },
    el("td", {}, el("span", { class: "verdict", text: e.verdict + (e.rule ? " (" + e.rule + ")" : "") })),
    el("td", {}, el("div", { class: "entry-title", text: e.title || "(no title)" }),
      el("div", { class: "entry-meta", text: [e.date, e.link].filter(Boolean).join(" \u00b7 ") })),
    el("td", {}, e.message === null ? "" : el("pre", { class: "message", text: e.message })))));
  if (!data.entries.length) body.append(el("tr", {}, el("td", { colspan: 3, text: "The feed has no entries." })));
  $("preview").hidden = false;
  $("preview").scrollIntoView({ block: "start" });
}

async function testMessage(feedView, checkDuplicates) {
  const out = state.editing ? $("editor-outcome") : $("status");
  out.textContent = "Posting a test message\u2026";
  out.className = "";
  const body = feedView ? { version: state.doc.version, feed: feedView } : {};
  if (checkDuplicates) body.check_duplicates = true;
  const { status, data } = await api("POST", "/api/test-message", body);
  if (status === 422) { showFieldError(data.path.slice(2), data.error); return; }
  if (status !== 200) { out.textContent = data.error; out.className = "error"; return; }
  out.textContent = "Test message: " + data.message + (data.detail && data.detail !== data.message ? " (" + data.detail + ")" : "");
  out.className = data.outcome === "delivered" || data.outcome === "protected" ? "ok" : "error";
}

// ---- load and save ----

function prepare(doc) {
  for (const list of ["feeds", "watchlist"]) {
    for (const r of doc[list] || []) {
      // Sent back as it is, a masked webhook asks the server to keep the stored one.
      if (r.fields.webhook && typeof r.fields.webhook === "object") r.fields.webhook.keep = true;
      r.orig = clone(r.fields);
    }
  }
  return doc;
}

// The file as loaded, to tell later what changed on which side.
function baseOf(doc) {
  const strip = (list) => (list || []).map((r) => ({ id: r.id, fields: clone(r.fields) }));
  return { feeds: strip(doc.feeds), watchlist: strip(doc.watchlist), top: clone((doc.top || {}).fields || {}) };
}

// ---- a save that meets a changed file: merge ----

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

function changedKeys(before, after) {
  const keys = new Set([...Object.keys(before || {}), ...Object.keys(after || {})]);
  return [...keys].filter((k) => !same((before || {})[k], (after || {})[k]));
}

// Fields changed on one side only are taken from that side; a field both
// sides changed, to different values, is a conflict. Entries are matched by
// their address (key), as loaded.
function mergeFields(base, mine, theirs, target, where, conflicts) {
  const theirsChanged = changedKeys(base, theirs);
  for (const f of changedKeys(base, mine)) {
    if (theirsChanged.includes(f) && !same(theirs[f], mine[f])) conflicts.push(where + ": " + plain(f) + " (" + f + ") changed on both sides");
    else if (mine[f] === undefined) delete target[f];
    else target[f] = clone(mine[f]);
  }
}

function mergeList(base, mine, theirs, key) {
  const conflicts = [];
  const out = theirs.map((r) => ({ id: r.id, fields: clone(r.fields), orig: r.orig, state_key: r.state_key }));
  const at = (list, k) => list.find((r) => r.fields[key] === k);
  const kept = new Set();
  for (const m of mine) {
    if (m.orig === undefined) {
      if (at(out, m.fields[key])) conflicts.push(m.fields[key] + ": added on both sides");
      else out.push({ id: null, fields: clone(m.fields) });
      continue;
    }
    const k = m.orig[key];
    kept.add(k);
    if (!changedKeys(m.orig, m.fields).length) continue;
    const target = at(out, k);
    if (!target) { conflicts.push(k + ": changed here, removed on disk"); continue; }
    mergeFields(at(base, k).fields, m.fields, at(theirs, k).fields, target.fields, k, conflicts);
  }
  for (const b of base) {
    const k = b.fields[key];
    if (kept.has(k)) continue;
    const t = at(theirs, k);
    if (t && !same(t.fields, b.fields)) conflicts.push(k + ": removed here, changed on disk");
    else if (t) out.splice(out.indexOf(at(out, k)), 1);
  }
  return { list: out, conflicts };
}

function diskChanges(base, theirs, key) {
  const lines = [];
  for (const t of theirs) {
    const b = base.find((r) => r.fields[key] === t.fields[key]);
    if (!b) lines.push("added " + t.fields[key]);
    else if (!same(b.fields, t.fields)) lines.push(t.fields[key] + ": " + changedKeys(b.fields, t.fields).map(plain).join(", "));
  }
  for (const b of base) if (!theirs.some((t) => t.fields[key] === b.fields[key])) lines.push("removed " + b.fields[key]);
  return lines;
}

async function offerMerge() {
  const fresh = await api("GET", "/api/feeds");
  if (fresh.status !== 200 || fresh.data.error) { setStatus("Not saved: the file changed on disk and does not read now. Reload.", "error"); return; }
  const theirs = prepare(fresh.data);
  const theirsBase = baseOf(theirs);
  const feeds = mergeList(state.base.feeds, state.doc.feeds, theirs.feeds, "url");
  const watch = mergeList(state.base.watchlist, state.doc.watchlist, theirs.watchlist, "site");
  const top = clone(theirs.top.fields);
  const conflicts = [...feeds.conflicts, ...watch.conflicts];
  mergeFields(state.base.top, state.topForm.read(), theirs.top.fields, top, "watchlist settings", conflicts);
  const changes = [...diskChanges(state.base.feeds, theirs.feeds, "url"), ...diskChanges(state.base.watchlist, theirs.watchlist, "site")];
  if (!same(state.base.top, theirs.top.fields)) changes.push("watchlist settings");

  const box = $("conflict");
  $("conflict-disk").replaceChildren(...(changes.length ? changes : ["(only the layout)"]).map((t) => el("li", { text: t })));
  $("conflict-both").replaceChildren(...conflicts.map((t) => el("li", { text: t })));
  $("conflict-both-box").hidden = !conflicts.length;
  $("conflict-apply").hidden = conflicts.length > 0;
  box.hidden = false;
  state.pendingMerge = conflicts.length ? null : () => {
    theirs.feeds = feeds.list;
    theirs.watchlist = watch.list;
    theirs.top = { fields: top };
    state.doc = theirs;
    state.base = theirsBase;
    const form = buildRecordForm("top", top, "top.");
    form.node.addEventListener("input", markDirty);
    state.topForm = form;
    $("top-form").replaceChildren(form.node);
    box.hidden = true;
    markDirty();
    render();
    setStatus("Your changes now sit on top of the file as it is on disk. Check them, then Save.", "warn");
    $("save").focus();
  };
  setStatus("Not saved: the feeds file changed on disk since this page loaded it.", "error");
  (conflicts.length ? $("conflict-reload") : $("conflict-apply")).focus();
}

async function loadAll() {
  const [fields, feeds, info, health] = await Promise.all([api("GET", "/api/fields"), api("GET", "/api/feeds"),
    api("GET", "/api/state"), api("GET", "/api/status")]);
  if (fields.status !== 200) { setStatus(fields.data.error, "error"); return; }
  state.fields = fields.data;
  if (feeds.status !== 200) { setStatus(feeds.data.error, "error"); return; }
  state.doc = prepare(feeds.data);
  state.base = baseOf(state.doc);
  state.info = info.status === 200 ? info.data : { error: info.data.error };
  state.health = health.status === 200 ? health.data : null;
  $("conflict").hidden = true;
  state.dirty = false;
  closeEditor();
  if (state.doc.error) {
    state.doc.feeds = [];
    state.doc.watchlist = [];
    state.doc.top = { fields: {} };
    setStatus(state.doc.error + ". Fix the file by hand, then reload; the editor will not overwrite it.", "error");
    $("save").disabled = true;
  } else {
    $("save").disabled = false;
    setStatus(state.info.error ? "State file: " + state.info.error : "", state.info.error ? "warn" : "");
  }
  const top = buildRecordForm("top", state.doc.top.fields, "top.");
  top.node.addEventListener("input", markDirty);
  state.topForm = top;
  $("top-form").replaceChildren(top.node);
  render();
}

async function save() {
  if (state.editing) {
    if (document.querySelector("#editor-form .field.has-error")) {
      setStatus("Not saved: first mend the field marked in red.", "error");
      return;
    }
    applyEditor();
    if (state.editing) return;  // refused at a field
  }
  const strip = (r) => ({ id: r.id, fields: r.fields });
  const body = {
    version: state.doc.version,
    feeds: state.doc.feeds.map(strip),
    watchlist: state.doc.watchlist.map(strip),
    top: { fields: state.topForm.read() },
  };
  setStatus("Saving\u2026", "");
  const { status, data } = await api("POST", "/api/feeds", body);
  if (status === 200) {
    await loadAll();
    setStatus("Saved. The service takes the new file at its next pass.", "ok");
    return;
  }
  if (status === 409) { await offerMerge(); return; }
  if (status === 422 && Array.isArray(data.path) && data.path.length >= 2 && typeof data.path[1] === "number") {
    const list = data.path[0];
    openEditor(list, data.path[1]);
    showFieldError(data.path.slice(2), data.error);
    setStatus("Not saved: " + data.error, "error");
    return;
  }
  setStatus("Not saved: " + data.error, "error");
}

async function discover(event) {
  event.preventDefault();
  const site = $("discover-site").value.trim();
  const out = $("discover-result");
  if (!site) return;
  out.replaceChildren("Looking for a feed\u2026");
  const { status, data } = await api("POST", "/api/discover", { site });
  if (status !== 200) { out.replaceChildren(el("span", { class: "error", text: data.error })); return; }
  if (!data.found) { out.replaceChildren("No feed found on " + site + "."); return; }
  out.replaceChildren("Found " + data.found + (data.title ? " (" + data.title + ") " : " "),
    el("button", { type: "button", id: "discover-add", text: "Add as new feed", onclick: () => {
      const fields = { url: data.found };
      if (data.title) fields.label = data.title;
      openEditor("feeds", null, { id: null, fields });
    } }));
}

// ---- OPML ----

async function importOpml() {
  const file = $("opml-file").files[0];
  const out = $("opml-result");
  if (!file) return;
  const { status, data } = await api("POST", "/api/opml", { opml: await file.text() });
  $("opml-file").value = "";
  if (status !== 200) { out.replaceChildren(el("p", { class: "error", text: data.error })); return; }
  const listed = state.doc.feeds.map((r) => r.fields.url);
  const fresh = data.found.filter((f) => !f.present && !listed.includes(f.url));
  const items = data.found.map((f) => el("li", { class: fresh.includes(f) ? "opml-new" : "opml-present" },
    (f.title ? f.title + " \u2014 " : "") + f.url + (fresh.includes(f) ? "" : " (already present: skipped)")));
  const add = el("button", { type: "button", id: "opml-add", class: "primary",
    text: "Add the " + fresh.length + " new feed" + (fresh.length === 1 ? "" : "s"), disabled: !fresh.length,
    onclick: () => {
      for (const f of fresh) {
        const fields = { url: f.url };
        if (f.title) fields.label = f.title;
        state.doc.feeds.push({ id: null, fields });
      }
      out.replaceChildren();
      markDirty();
      render();
      setStatus(fresh.length + " feeds added from the OPML file. Unsaved changes: Save to keep them.", "warn");
    } });
  out.replaceChildren(el("p", { text: "The OPML file lists " + data.found.length + " feeds, " + fresh.length + " of them new:" }),
    el("ul", {}, items), el("p", {}, add));
}

async function start() {
  const session = await api("GET", "/api/session");
  if (session.status !== 200) { setStatus(session.data.error, "error"); return; }
  state.token = session.data.token;
  $("reload").addEventListener("click", () => {
    if (!state.dirty || confirm("Discard the unsaved changes?")) loadAll();
  });
  $("save").addEventListener("click", save);
  $("add-feed").addEventListener("click", () => openEditor("feeds", null, { id: null, fields: {} }));
  $("conflict-apply").addEventListener("click", () => { if (state.pendingMerge) state.pendingMerge(); });
  $("conflict-reload").addEventListener("click", () => loadAll());
  $("opml-file").addEventListener("change", importOpml);
  $("first-import").addEventListener("click", () => $("opml-file").click());
  $("first-add").addEventListener("click", () => openEditor("feeds", null, { id: null, fields: {} }));
  $("first-find").addEventListener("click", () => $("discover-site").focus());
  $("add-watch").addEventListener("click", () => openEditor("watchlist", null, { id: null, fields: {} }));
  $("test-default").addEventListener("click", () => testMessage(null));
  $("discover-form").addEventListener("submit", discover);
  $("editor-apply").addEventListener("click", applyEditor);
  $("editor-cancel").addEventListener("click", closeEditor);
  $("editor-preview").addEventListener("click", preview);
  $("editor-test").addEventListener("click", () => testMessage(editedView()));
  $("editor-check-duplicates").addEventListener("click", () => testMessage(editedView(), true));
  window.addEventListener("beforeunload", (e) => { if (state.dirty) e.preventDefault(); });
  await loadAll();
}

document.addEventListener("DOMContentLoaded", start);
