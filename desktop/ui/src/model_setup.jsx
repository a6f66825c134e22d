// The model setup screen, shown on the Find stage while the engine failed because the model is
// missing: download (or resume) the model, follow its progress, pause it. The download's events
// ("model:progress", "model:done", "model:error") are applied by the page component; this screen
// only starts and pauses it.
import * as shell from "./shell.js";
import * as H from "./helpers.js";
import * as T from "./texts.js";

export function ModelSetup({ modelStatus, downloading, setDownloading, downloadProgress, setError }) {
  const download = () => {
    setError(null);
    // Set before the call, so progress events that come before its answer already show.
    setDownloading(true);
    shell.invoke("download_model").catch((e) => {
      setDownloading(false);
      setError(e);
    });
  };

  const pause = () => {
    shell.invoke("cancel_download").catch(() => {});
  };

  const total = modelStatus ? modelStatus.total : 0;
  let body;
  if (downloading) {
    const n = H.download_numbers(downloadProgress, modelStatus);
    body = (
      <>
        <progress max={n.total} value={n.received} />
        <p class="hint">{`${H.format_gigabytes(n.received)} of ${H.format_gigabytes(n.total)}`}</p>
        <button type="button" onClick={pause}>
          {T.PAUSE}
        </button>
      </>
    );
  } else {
    body = (
      <button type="button" class="primary" onClick={download}>
        {H.download_label(modelStatus)}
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
