// The footer's one message line; the message comes from footer_message (helpers.js).
export function Footer({ message }) {
  const cls = message.style === "plain" ? undefined : message.style;
  return (
    <footer>
      <span class={cls}>{message.text}</span>
    </footer>
  );
}
