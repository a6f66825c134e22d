// The page's contract (src/contract.js), the fake back-end's tables (harness/fake_backend.js) and
// the program's own tables (the back-end's command table and event names, the shell's granted and
// refused services, printed by spotra_contract_tables) name the same commands, events and services.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { test } from "node:test";
import { COMMANDS, EVENTS, SERVICES } from "../src/contract.js";
import { DEFAULT_ANSWERS, fake_tables, REFUSED_SERVICES } from "./harness/fake_backend.js";

const TABLES = process.env.SPOTRA_CONTRACT_TABLES;
const skip = TABLES ? false : "SPOTRA_CONTRACT_TABLES names no program (the build's tests set it)";

const program = () => JSON.parse(execFileSync(TABLES, { encoding: "utf8" }));
const sorted = (list) => [...list].sort();
const no_repeats = (list, what) => assert.equal(new Set(list).size, list.length, `${what} named twice`);

test("the page's commands, events and granted services are the program's", { skip }, () => {
  const tables = program();
  for (const [list, what] of [[COMMANDS, "a command"], [EVENTS, "an event"], [SERVICES, "a service"]])
    no_repeats(list, what);
  assert.deepEqual(sorted(COMMANDS), sorted(tables.commands), "commands");
  assert.deepEqual(sorted(EVENTS), sorted(tables.events), "events");
  assert.deepEqual(sorted(SERVICES), sorted(tables.granted), "granted services");
});

test("the fake back-end answers the contract's commands and refuses what the shell refuses", { skip }, () => {
  const tables = program();
  no_repeats(REFUSED_SERVICES, "a refused service");
  assert.deepEqual(sorted(REFUSED_SERVICES), sorted(tables.refused), "refused services");
  // Every default answer is one of a command or a granted service; every command is answered.
  const answered = Object.keys(DEFAULT_ANSWERS);
  const known = new Set([...COMMANDS, ...SERVICES]);
  assert.deepEqual(answered.filter((name) => !known.has(name)), [], "answers of unknown names");
  const { id_commands } = fake_tables(COMMANDS);
  assert.deepEqual(sorted([...id_commands, ...answered.filter((n) => COMMANDS.includes(n))]), sorted(COMMANDS));
  // The request-id commands are those that send work to the engine worker.
  assert.deepEqual(sorted(id_commands), [
    "batch_run", "copy_cutout", "export_cutout", "open_image", "segment_box", "segment_point", "segment_text",
  ]);
});
