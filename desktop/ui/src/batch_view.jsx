// The Batch tab: one prompt over many images. The queue, prompt, output folder, run rows and
// summary live in the page component and come in as props with their setters; the page component
// also routes drops on this tab into the queue and applies the run's events to the rows.
import * as shell from "./shell.js";
import * as H from "./helpers.js";
import * as T from "./texts.js";
import { IsolatedText, MessageText } from "./isolated_text.jsx";

export function BatchView(props) {
  const { engineStatus, batchPaths, batchPrompt, batchOutDir, batchRunning, batchRows, batchSummary, setError } = props;

  const addImages = () => {
    shell
      .openDialog({ multiple: true, filters: [{ name: T.IMAGES_FILTER_NAME, extensions: H.IMAGE_EXTENSIONS }] })
      .then((answer) => {
        const added = H.dialog_paths(answer);
        if (added.length > 0) props.setBatchPaths((paths) => H.union_paths(paths, added));
      }, () => {});
  };

  const chooseOutDir = () => {
    shell.openDialog({ directory: true }).then((answer) => {
      if (typeof answer === "string") props.setBatchOutDir(answer);
    }, () => {});
  };

  const clear = () => {
    props.setBatchPaths([]);
    props.setBatchRows([]);
    props.setBatchSummary(null);
  };

  const run = () => {
    if (batchPaths.length === 0 || H.is_blank(batchPrompt) || batchRunning) return;
    setError(null);
    props.setBatchSummary(null);
    props.setBatchRows(batchPaths.map((path) => ({ path, found: null, error: null })));
    props.setBatchRunning(true);
    shell.invoke("batch_run", { paths: batchPaths, text: batchPrompt, outDir: batchOutDir }).catch((e) => {
      props.setBatchRunning(false);
      props.setBatchRows([]);
      setError(e);
    });
  };

  const cancel = () => {
    shell.invoke("batch_cancel").catch(() => {});
  };

  const canRun = batchPaths.length > 0 && !H.is_blank(batchPrompt) && engineStatus.state === "ready";
  const rows = H.batch_list_rows(batchRows, batchPaths);

  return (
    <section class="batch">
      <div class="batch-controls">
        <div class="batch-row">
          <button type="button" disabled={batchRunning} onClick={addImages}>
            {T.ADD_IMAGES}
          </button>
          <button type="button" disabled={batchPaths.length === 0 || batchRunning} onClick={clear}>
            {T.CLEAR}
          </button>
          <span class="muted batch-count">{H.batch_count_text(batchPaths.length)}</span>
        </div>
        <div class="batch-row">
          <input
            type="text"
            value={batchPrompt}
            placeholder={T.BATCH_PROMPT_PLACEHOLDER}
            disabled={batchRunning}
            onInput={(e) => props.setBatchPrompt(e.currentTarget.value)}
          />
        </div>
        <div class="batch-row">
          <button type="button" disabled={batchRunning} onClick={chooseOutDir}>
            {T.OUTPUT_FOLDER}
          </button>
          <span class="muted batch-out" title={batchOutDir != null ? H.visible_text(batchOutDir) : undefined}>
            {batchOutDir != null ? <IsolatedText text={batchOutDir} /> : T.NEXT_TO_EACH_IMAGE}
          </span>
          {batchOutDir != null && (
            <button type="button" disabled={batchRunning} onClick={() => props.setBatchOutDir(null)}>
              {T.CLEAR_OUTPUT_FOLDER}
            </button>
          )}
        </div>
        <div class="batch-row">
          {batchRunning ? (
            <button type="button" onClick={cancel}>
              {T.CANCEL}
            </button>
          ) : (
            <button type="button" class="primary" disabled={!canRun} onClick={run}>
              {T.RUN_BATCH}
            </button>
          )}
          {batchSummary != null && <span class="batch-summary">{batchSummary}</span>}
        </div>
      </div>
      <div class="batch-list">
        {rows.map((row, i) => (
          <BatchFile key={`${i}:${row.path}`} row={row} running={batchRunning} />
        ))}
        {batchPaths.length === 0 && <div class="empty muted">{T.BATCH_EMPTY}</div>}
      </div>
    </section>
  );
}

function BatchFile({ row, running }) {
  const outcome = H.batch_outcome(row, running);
  return (
    <div class={row.error != null ? "batch-file failed" : "batch-file"}>
      <IsolatedText class="name" title={H.visible_text(row.path)} text={H.base_name(row.path)} />
      {outcome && (
        <span class={`outcome ${outcome.style}`} title={H.message_title(outcome)}>
          <MessageText message={outcome} />
        </span>
      )}
    </div>
  );
}
