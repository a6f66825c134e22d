// The fake back-end and window shell for the page tests. `install_fake_backend` runs inside the
// page before any page script (playwright addInitScript): it defines the message handler the
// contract talks to and window.__SPOTRA_SHELL__, answers the program's commands and the shell
// services from a table the tests can change, records every call, and emits events the way the
// shell does (window.__spotraShellEmit). Tests reach it as window.__fake.
//
// An answer is {value} or {error: text}, optionally with {delay: ms}, or {hold: true}, which keeps
// the call pending until __fake.release(cmd, answer). Commands answering a request id count from 1.
//
// install_fake_backend runs in the page, so it takes its tables through `config` (fake_tables):
// the commands from the page's contract (src/contract.js), the answers and refusals below.

// The default answers of the commands that do not answer a request id, and of the shell services.
export const DEFAULT_ANSWERS = {
  get_status: { value: { state: "ready", message: null, device: "Cpu" } },
  get_settings: { value: { gpu: null } },
  set_settings: { value: null },
  model_status: { value: { installed: true, total: 1791282354, received: 1791282354 } },
  download_model: { value: null },
  cancel_download: { value: null },
  batch_cancel: { value: null },
  mcp_info: { value: { exe: null, claudeInstalled: false, claudeConfigured: false, snippet: "" } },
  mcp_add_claude: { value: null },
  mcp_remove_claude: { value: null },
  "dialog:open": { value: null },
  "dialog:save": { value: null },
  "dialog:message": { value: null },
  "opener:open-url": { value: null },
  "event:unlisten": { value: null },
  "window:inner-size": { value: { width: 1280, height: 800 } },
  "app:name": { value: "Korvane Spotra" },
  "app:version": { value: "0.1.0" },
  "app:identifier": { value: "com.korvane.spotra" },
  "window:title": { value: "Korvane Spotra" },
};

// Services the shell knows but does not grant the page.
export const REFUSED_SERVICES = [
  "dialog:confirm", "dialog:ask", "opener:open-path", "opener:reveal-item",
  "clipboard:write-text", "clipboard:read-text", "clipboard:write-image", "clipboard:read-image",
  "window:set-title", "window:close", "window:start-dragging", "window:set-size",
];

// The tables install_fake_backend takes: `commands` is the contract's list.
export function fake_tables(commands) {
  return {
    // The commands without a default answer answer a request id.
    id_commands: commands.filter((c) => !(c in DEFAULT_ANSWERS)),
    default_answers: DEFAULT_ANSWERS,
    refused: REFUSED_SERVICES,
  };
}

export function install_fake_backend(config) {
  const ID_COMMANDS = config.tables.id_commands;
  const DEFAULT_ANSWERS = config.tables.default_answers;
  const REFUSED = new Set(config.tables.refused);

  const answers = Object.assign({}, DEFAULT_ANSWERS, (config && config.answers) || {});
  const replays = (config && config.replays) || {}; // event -> payloads sent as it is subscribed
  const calls = [];
  const held = new Map(); // cmd -> list of {resolve, reject}
  const subscriptions = new Map(); // id -> event name
  const violations = [];
  let next_id = 1;
  let next_listen = 1;

  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

  function settle(spec, resolve, reject) {
    if (spec.error !== undefined) reject(spec.error);
    else resolve(copy(spec.value));
  }

  function answer(cmd, args) {
    if (cmd === "event:listen") {
      const id = next_listen++;
      subscriptions.set(id, args.event);
      return { value: id };
    }
    if (cmd === "event:unlisten") subscriptions.delete(args.id);
    if (REFUSED.has(cmd)) return { error: `Command ${cmd} not allowed by ACL` };
    if (answers[cmd]) return answers[cmd];
    if (ID_COMMANDS.includes(cmd)) return { value: next_id++ };
    return { error: `Command ${cmd} not found` };
  }

  function postMessage(message) {
    const cmd = message && message.cmd;
    const args = message && message.args;
    calls.push({ cmd, args: copy(args), at: performance.now() });
    return new Promise((resolve, reject) => {
      if (typeof cmd !== "string" || args === null || typeof args !== "object" || Array.isArray(args)) {
        reject("invalid message");
        return;
      }
      const spec = answer(cmd, args);
      if (cmd === "event:listen" && replays[args.event]) {
        // As the shell does for a page loaded again: what the event last said, sent right after
        // the confirmation, before the page's code after the call has run.
        settle(spec, resolve, reject);
        for (const payload of replays[args.event]) window.__spotraShellEmit(args.event, copy(payload));
        return;
      }
      if (spec.hold) {
        if (!held.has(cmd)) held.set(cmd, []);
        held.get(cmd).push({ resolve, reject });
      } else if (spec.delay) {
        setTimeout(() => settle(spec, resolve, reject), spec.delay);
      } else {
        settle(spec, resolve, reject);
      }
    });
  }

  window.webkit = { messageHandlers: { spotra: { postMessage } } };
  window.__SPOTRA_SHELL__ = { assetBase: config.assetBase };

  document.addEventListener("securitypolicyviolation", (e) => {
    violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });

  window.__fake = {
    calls,
    violations,
    // Sets the answer of one command for the calls still to come.
    set_answer(cmd, spec) {
      answers[cmd] = spec;
    },
    // Answers the oldest held call of cmd.
    release(cmd, spec) {
      const list = held.get(cmd) || [];
      const waiter = list.shift();
      if (!waiter) throw new Error(`no held call of ${cmd}`);
      settle(spec, waiter.resolve, waiter.reject);
    },
    held_count(cmd) {
      return (held.get(cmd) || []).length;
    },
    // Emits an event as the shell does: to the page, whether or not anything listens.
    emit(name, payload) {
      if (window.__spotraShellEmit) window.__spotraShellEmit(name, copy(payload));
    },
    listening(name) {
      return [...subscriptions.values()].includes(name);
    },
    subscriptions() {
      return [...subscriptions.values()];
    },
    commands() {
      return calls.map((c) => c.cmd);
    },
    // Forgets the calls recorded so far.
    clear() {
      calls.length = 0;
    },
  };
}
