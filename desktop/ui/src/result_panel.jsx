// The result panel beside the stage: the count, one row per instance with its colour and score,
// the separate-files option, export and copy.
import * as H from "./helpers.js";
import * as T from "./texts.js";

// find: the Find view (use_find.js).
export function ResultPanel({ find }) {
  const { results, selection, busy, current_image } = find;
  const none = results.length === 0;
  return (
    <aside>
      <div class="panel-title">
        {T.FOUND}
        <b>{results.length}</b>
        {!none && <span class="muted">{` · ${selection.length} selected`}</span>}
      </div>
      <div class="list">
        {results.map((r, p) => (
          <button
            type="button"
            key={r.index}
            class={selection.includes(r.index) ? "row selected" : "row"}
            onClick={() => find.toggle_selection(r.index)}
            onMouseEnter={() => find.set_hovered_now(r.index)}
            onMouseLeave={() => find.set_hovered_now(null)}
          >
            <span class="swatch" style={{ background: H.palette_colour(p) }} />
            <span>{`Instance ${p + 1}`}</span>
            <span class="muted">{H.score_percent(r.score)}</span>
          </button>
        ))}
      </div>
      {none && (
        <div class="empty muted">
          {T.NO_RESULTS}
          {current_image ? T.NO_RESULTS_WITH_IMAGE : ""}
        </div>
      )}
      {results.length > 1 && (
        <label class="option">
          <input
            type="checkbox"
            checked={find.separate_files}
            onChange={(e) => find.set_separate_files(e.currentTarget.checked)}
          />
          {T.SEPARATE_FILES}
        </label>
      )}
      <button type="button" class="primary" disabled={none || busy} onClick={find.save_cutout}>
        {T.EXPORT_BUTTON}
      </button>
      <button type="button" disabled={none || busy} onClick={find.copy_to_clipboard}>
        {T.COPY_BUTTON}
      </button>
    </aside>
  );
}
