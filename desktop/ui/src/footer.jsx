// The footer's one message line; the message comes from footer_message (helpers.js). A long
// message wraps and ends in an ellipsis after a few lines (style.css); its whole text is the title.
import * as H from "./helpers.js";
import { MessageText } from "./isolated_text.jsx";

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
