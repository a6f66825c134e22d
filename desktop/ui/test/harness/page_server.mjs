// A static server on 127.0.0.1 for the page tests: serves the bundled page as the window shell
// does (the start page with the program's content security policy) and local files under
// /asset/<encoded absolute path>, the test's stand-in for the shell's local-file scheme.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";

import { existsSync, readFileSync } from "node:fs";

// The policy the program sends with the start page: the file the window shell's build writes
// (SPOTRA_PAGE_POLICY names it), else the configured directives with the "script-src" the shell
// adds, without its script hashes.
export const PAGE_POLICY =
  process.env.SPOTRA_PAGE_POLICY && existsSync(process.env.SPOTRA_PAGE_POLICY)
    ? readFileSync(process.env.SPOTRA_PAGE_POLICY, "utf8").trim()
    : "default-src 'self'; img-src 'self' asset: asset://localhost data:; style-src 'self' 'unsafe-inline'; " +
      "script-src 'self'";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".jpg": "image/jpeg",
};

// dist: the bundled page's folder. files: Map(absolute path -> Buffer) answered under /asset/.
export async function start_page_server(dist, files = new Map()) {
  const server = createServer(async (req, res) => {
    try {
      const url = new URL(req.url, "http://127.0.0.1");
      if (url.pathname.startsWith("/asset/")) {
        const path = decodeURIComponent(url.pathname.slice("/asset/".length));
        const body = files.get(path);
        if (!body) return send(res, 404, "text/plain", "not found");
        return send(res, 200, TYPES[extname(path)] || "application/octet-stream", body);
      }
      // As the shell does: a path that names no file of the page gets the start page.
      let path = normalize(decodeURIComponent(url.pathname));
      if (path === "/" || path.includes("..")) path = "/index.html";
      let body;
      try {
        body = await readFile(join(dist, path));
      } catch {
        path = "/index.html";
        body = await readFile(join(dist, path));
      }
      const headers = {};
      if (path.endsWith(".html")) headers["Content-Security-Policy"] = PAGE_POLICY;
      send(res, 200, TYPES[extname(path)] || "application/octet-stream", body, headers);
    } catch {
      send(res, 404, "text/plain", "not found");
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    asset_base: `http://127.0.0.1:${port}/asset/`,
    files,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

function send(res, status, type, body, headers = {}) {
  res.writeHead(status, { "Content-Type": type, "Cache-Control": "no-store", ...headers });
  res.end(body);
}
