// Bundles the page into one folder the window shell embeds:
//   <out>/index.html, <out>/assets/index.js (the page script), <out>/assets/opener.js (the link
//   opener, a module the page script loads on demand), <out>/assets/index.css
// Usage: node build.mjs [--out DIR] [--dev]
// The names are fixed (no content hash) so the shell's build can name its inputs up front; the
// build fails when the bundler writes any other file (a chunk shared by the two scripts, say).
import { mkdirSync, readdirSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const HERE = dirname(fileURLToPath(import.meta.url));

function parse_args(argv) {
  const args = { out: join(HERE, "dist"), dev: false };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--out") args.out = resolve(argv[++i]);
    else if (argv[i] === "--dev") args.dev = true;
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  return args;
}

let build;
try {
  ({ build } = await import("esbuild"));
} catch {
  console.error("build.mjs: the page's npm packages are missing; run scripts/setup.sh");
  process.exit(1);
}

const args = parse_args(process.argv.slice(2));
const assets = join(args.out, "assets");
rmSync(assets, { recursive: true, force: true });
mkdirSync(assets, { recursive: true });

// What the build writes into assets/, by name.
const ASSETS = ["index.css", "index.js", "opener.js"];

await build({
  // The opener is an entry point of its own, so the page script's import() of it names this file.
  entryPoints: { index: join(HERE, "src/main.jsx"), opener: join(HERE, "src/opener.js") },
  outdir: assets,
  bundle: true,
  splitting: true,
  format: "esm",
  target: ["es2020"],
  jsx: "automatic",
  jsxImportSource: "preact",
  minify: !args.dev,
  sourcemap: false,
  legalComments: "none",
  logLevel: "warning",
  charset: "utf8",
});

writeFileSync(join(args.out, "index.html"), readFileSync(join(HERE, "src/index.html")));

const written = readdirSync(assets).sort();
if (written.join() !== ASSETS.join()) {
  console.error(`build.mjs: the page's assets are ${written.join(", ")}, not ${ASSETS.join(", ")}`);
  process.exit(1);
}
