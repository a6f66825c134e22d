// The window shell's page-side operations for opening things outside the page: a web address in
// the user's browser, a local path with its default program. The page uses only the first (the
// site link in the header) and loads this module only when it does (contract.js, open_url), so it is
// a script of its own. The shell checks both against the page's grants: it opens only the maker's
// website and refuses local paths.
//
// Each operation takes the contract's `invoke`, so this module imports nothing of the page and the
// page's build gives it exactly one file.

export function open_url(invoke, url) {
  return invoke("opener:open-url", { url });
}

export function open_path(invoke, path) {
  return invoke("opener:open-path", { path });
}
