// A stand-in page: shows the engine status and what was dropped, through the shell's message
// handler and event hook only. Text from the back-end is set as text, never as markup.
const shell = window.webkit.messageHandlers.spotra;
const invoke = (cmd, args = {}) => shell.postMessage({ cmd, args });

const app = document.getElementById("app");
const header = document.createElement("header");
const title = document.createElement("h1");
title.textContent = "Korvane Spotra";
const status = document.createElement("span");
status.textContent = "Loading engine\u2026";
header.append(title, status);
const main = document.createElement("main");
const drop = document.createElement("div");
drop.className = "drop";
drop.textContent = "Drop an image here";
main.append(drop);
app.append(header, main);

const showStatus = (s) => {
  status.textContent = s.state + (s.message ? " \u2014 " + s.message : "") + (s.device ? " (" + s.device + ")" : "");
};
window.__spotraShellEmit = (name, payload) => {
  if (name === "spotra:status") showStatus(payload);
  if (name === "shell:drop" && payload.kind === "drop") drop.textContent = payload.paths.join("\n");
};
invoke("event:listen", { event: "spotra:status" });
invoke("get_status").then(showStatus, (e) => { status.textContent = String(e); });
