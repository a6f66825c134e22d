// The header: brand and site link, tabs, "Open image…", the prompt form, engine status, settings.
import * as T from "./texts.js";
import { is_blank, message_title } from "./helpers.js";
import { MessageText } from "./isolated_text.jsx";

export function Header(props) {
  const { tab, busy, hasImage, findPrompt } = props;
  const submit = (e) => {
    e.preventDefault();
    props.onFind();
  };
  return (
    <header>
      <div class="brand">
        <span class="brand-name">{T.BRAND}</span>
        <button type="button" class="site-link" onClick={props.onSiteLink}>
          {T.SITE_CAPTION}
        </button>
      </div>
      <nav class="tabs">
        <button type="button" class={tab === "find" ? "active" : ""} onClick={() => props.setTab("find")}>
          {T.TAB_FIND}
        </button>
        <button type="button" class={tab === "batch" ? "active" : ""} onClick={() => props.setTab("batch")}>
          {T.TAB_BATCH}
        </button>
      </nav>
      <button type="button" disabled={busy || tab === "batch"} onClick={props.onOpenImage}>
        {T.OPEN_IMAGE}
      </button>
      <form class="prompt" onSubmit={submit}>
        <input
          type="text"
          value={findPrompt}
          onInput={(e) => props.setFindPrompt(e.currentTarget.value)}
          placeholder={hasImage ? T.PROMPT_PLACEHOLDER : T.PROMPT_PLACEHOLDER_NO_IMAGE}
          disabled={!hasImage || busy}
        />
        <button type="submit" disabled={!hasImage || is_blank(findPrompt) || busy}>
          {T.FIND_BUTTON}
        </button>
      </form>
      <span class="status" data-state={props.engineState} title={message_title(props.status) || undefined}>
        <MessageText message={props.status} />
      </span>
      <button type="button" class="icon" title={T.SETTINGS_TOOLTIP} onClick={props.onSettings}>
        {T.SETTINGS_CAPTION}
      </button>
    </header>
  );
}
