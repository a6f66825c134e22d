// Pure helpers of the page: texts chosen by state, geometry, hit testing, selection, file names.
// No DOM, no state of their own; the areas call them and the tests run them as tables. Each group
// lives in a module of its own; this one gathers them under one name.
export * from "./geometry.js";
export * from "./messages.js";
export * from "./batch_rows.js";
export * from "./model_texts.js";
