// The model setup screen, shown on the Find stage while the engine failed because the model is
// missing: download (or resume) the model, follow its progress, pause it. Its state is
// use_model_setup.js's.
import * as H from "./helpers.js";
import * as T from "./texts.js";

export function ModelSetup({ area }) {
  const total = area.status ? area.status.total : 0;
  let body;
  if (area.downloading) {
    const n = H.download_numbers(area.progress, area.status);
    body = (
      <>
        <progress max={n.total} value={n.received} />
        <p class="hint">{`${H.format_gigabytes(n.received)} of ${H.format_gigabytes(n.total)}`}</p>
        <button type="button" onClick={area.pause}>
          {T.PAUSE}
        </button>
      </>
    );
  } else {
    body = (
      <button type="button" class="primary" onClick={area.start}>
        {H.download_label(area.status)}
      </button>
    );
  }

  return (
    <div class="dropzone setup">
      <p>
        <b>{T.SETUP_TITLE}</b>
      </p>
      <p class="hint">{`${H.format_gigabytes(total)}${T.SETUP_HINT_SUFFIX}`}</p>
      {body}
    </div>
  );
}
