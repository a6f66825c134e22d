// Texts from the back-end or the file system (paths, file names, error messages, the engine's
// device name) as the page shows them. Each sits in a bidirectional isolate of its own, read left
// to right like the page, so a right-to-left name cannot reorder the page's words around it; and
// its explicit direction controls (embeddings, overrides, isolates) are shown as "<U+202E>"
// instead of acting, so a name cannot show its own characters in another order than they have
// ("\u202eevil.png" would read "gnp.live"). A long text shows cut (helpers.js `display_text`);
// the callers put the whole text in a title. Always text nodes, never markup.
import * as H from "./helpers.js";

// `attrs` go to the isolate element (class, title).
export function IsolatedText({ text, ...attrs }) {
  return (
    <bdi dir="ltr" {...attrs}>
      {H.display_text(text)}
    </bdi>
  );
}

// A message of helpers.js: the page's own words, then the outside text in its isolate.
export function MessageText({ message }) {
  return (
    <>
      {message.text}
      {message.outside != null && <IsolatedText text={message.outside} />}
    </>
  );
}
