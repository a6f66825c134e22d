// The footer's one message line and its two slots: the error (a text from the back-end or the file
// system) and the notice (the page's own words, or a message such as "Saved <path>"). The message
// shown comes from footer_message (helpers.js). A long message wraps and ends in an ellipsis after a
// few lines (style.css); its whole text is the title.
import { EVENT } from "./contract.js";
import * as H from "./helpers.js";
import * as T from "./texts.js";
import { MessageText } from "./isolated_text.jsx";

export const FOOTER_INITIAL = { error_text: null, notice_text: null };

// The action that shows `text` as the error, or clears the error (null).
export const show_error = (text) => ({ type: "footer/error", text });

// An error hides the notice when it has a text; a notice never hides an error.
function with_error(state, text) {
  const notice_text = typeof text === "string" && text !== "" ? null : state.notice_text;
  return { error_text: text, notice_text };
}

const with_notice = (state, notice_text) => ({ ...state, notice_text });

export function reduce_footer(state, action) {
  const p = action.payload;
  switch (action.type) {
    case "footer/error":
      return with_error(state, action.text);
    case EVENT.OPENED_ERROR:
      return with_error(state, p.message);
    case EVENT.RESULT:
      if (!p.ok) return with_error(state, p.error == null ? T.SEGMENTATION_FAILED : p.error);
      return with_notice(state, Array.isArray(p.instances) && p.instances.length > 0 ? null : T.NOTHING_FOUND);
    case EVENT.EXPORT:
      if (p.ok) return with_notice(state, p.dest === "clipboard" ? T.COPIED : H.saved_notice(p.dest));
      return with_error(state, p.error == null ? T.EXPORT_FAILED : p.error);
    case EVENT.MODEL_DONE:
      return with_notice(state, T.MODEL_DOWNLOADED);
    // The download's notice says the engine is starting; an engine that then fails says why
    // instead, rather than leaving the notice over its message until a restart.
    case EVENT.STATUS:
      return p && p.state === "error" && state.notice_text === T.MODEL_DOWNLOADED ? with_notice(state, null) : state;
    case EVENT.MODEL_ERROR: {
      const message = p && typeof p.message === "string" ? p.message : "";
      return message.includes("cancelled") ? with_notice(state, T.DOWNLOAD_PAUSED) : with_error(state, message);
    }
    // A batch answer without counts (no engine loaded) ends the run with its error here.
    case EVENT.BATCH_DONE:
      return H.batch_summary_text(p) === null ? with_error(state, H.batch_done_error(p)) : state;
    default:
      return state;
  }
}

export function Footer({ message }) {
  const cls = message.style === "plain" ? undefined : message.style;
  const title = H.message_title(message);
  return (
    <footer>
      <span class={cls} title={title === "" ? undefined : title}>
        <MessageText message={message} />
      </span>
    </footer>
  );
}
