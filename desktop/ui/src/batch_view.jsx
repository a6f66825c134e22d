// The Batch tab: one prompt over many images. Its state and operations are use_batch.js's; the
// page routes drops on this tab into the queue.
import { useMemo } from "preact/hooks";
import * as H from "./helpers.js";
import * as T from "./texts.js";
import { IsolatedText } from "./isolated_text.jsx";
import { BatchList } from "./batch_list.jsx";

// batch: the Batch tab's area (use_batch.js); engine_status: the engine's last status.
export function BatchView({ batch, engine_status }) {
  const { paths, prompt, out_dir, running, summary } = batch;

  const can_run = paths.length > 0 && !H.is_blank(prompt) && engine_status.state === "ready";
  const queued = useMemo(() => H.queued_rows(paths), [paths]);

  return (
    <section class="batch">
      <div class="batch-controls">
        <div class="batch-row">
          <button type="button" disabled={running} onClick={batch.add_images}>
            {T.ADD_IMAGES}
          </button>
          <button type="button" disabled={paths.length === 0 || running} onClick={batch.clear}>
            {T.CLEAR}
          </button>
          <span class="muted batch-count">{H.batch_count_text(paths.length)}</span>
        </div>
        <div class="batch-row">
          <input
            type="text"
            value={prompt}
            placeholder={T.BATCH_PROMPT_PLACEHOLDER}
            disabled={running}
            onInput={(e) => batch.set_prompt(e.currentTarget.value)}
          />
        </div>
        <div class="batch-row">
          <button type="button" disabled={running} onClick={batch.choose_out_dir}>
            {T.OUTPUT_FOLDER}
          </button>
          <span class="muted batch-out" title={out_dir != null ? H.visible_text(out_dir) : undefined}>
            {out_dir != null ? <IsolatedText text={out_dir} /> : T.NEXT_TO_EACH_IMAGE}
          </span>
          {out_dir != null && (
            <button type="button" disabled={running} onClick={() => batch.set_out_dir(null)}>
              {T.CLEAR_OUTPUT_FOLDER}
            </button>
          )}
        </div>
        <div class="batch-row">
          {running ? (
            <button type="button" onClick={batch.cancel}>
              {T.CANCEL}
            </button>
          ) : (
            <button type="button" class="primary" disabled={!can_run} onClick={batch.run}>
              {T.RUN_BATCH}
            </button>
          )}
          {summary != null && <span class="batch-summary">{summary}</span>}
        </div>
      </div>
      <BatchList rows={batch.rows.size > 0 ? batch.rows : queued} running={running} empty={paths.length === 0} />
    </section>
  );
}
