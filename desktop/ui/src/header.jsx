// The header: brand and site link, tabs, "Open image…", the prompt form, engine status, settings.
import * as T from "./texts.js";
import { is_blank, message_title } from "./helpers.js";
import { MessageText } from "./isolated_text.jsx";

export function Header(props) {
  const { tab, busy, has_image, prompt } = props;
  const submit = (e) => {
    e.preventDefault();
    props.on_find();
  };
  return (
    <header>
      <div class="brand">
        <span class="brand-name">{T.BRAND}</span>
        <button type="button" class="site-link" onClick={props.on_site_link}>
          {T.SITE_CAPTION}
        </button>
      </div>
      <nav class="tabs">
        <button type="button" class={tab === "find" ? "active" : ""} onClick={() => props.set_tab("find")}>
          {T.TAB_FIND}
        </button>
        <button type="button" class={tab === "batch" ? "active" : ""} onClick={() => props.set_tab("batch")}>
          {T.TAB_BATCH}
        </button>
      </nav>
      <button type="button" disabled={busy || tab === "batch"} onClick={props.on_open_image}>
        {T.OPEN_IMAGE}
      </button>
      <form class="prompt" onSubmit={submit}>
        <input
          type="text"
          value={prompt}
          onInput={(e) => props.set_prompt(e.currentTarget.value)}
          placeholder={has_image ? T.PROMPT_PLACEHOLDER : T.PROMPT_PLACEHOLDER_NO_IMAGE}
          disabled={!has_image || busy}
        />
        <button type="submit" disabled={!has_image || is_blank(prompt) || busy}>
          {T.FIND_BUTTON}
        </button>
      </form>
      <span class="status" data-state={props.engine_state} title={message_title(props.status) || undefined}>
        <MessageText message={props.status} />
      </span>
      <button type="button" class="icon" title={T.SETTINGS_TOOLTIP} onClick={props.on_settings}>
        {T.SETTINGS_CAPTION}
      </button>
    </header>
  );
}
