// The page: the header, the Find view or the Batch tab, the settings dialog and the footer. Each
// area owns its state and operations in a hook of its own (use_find.js, use_batch.js,
// use_model_setup.js, use_settings.js); the back-end's events go through the page's one reducer
// (page_state.js), a batch's progress reports gathered once per frame (frame_batches.js), and all talk with the back-end through the contract (contract.js). This
// component subscribes to the events, routes them and file drops, and composes the areas.
import { useCallback, useEffect, useRef } from "preact/hooks";
import * as C from "./contract.js";
import * as H from "./helpers.js";
import * as T from "./texts.js";
import { use_live, use_live_reducer } from "./live_state.js";
import { PAGE_INITIAL, reduce_page, status_answered } from "./page_state.js";
import { use_find } from "./use_find.js";
import { batch_progressed, use_batch } from "./use_batch.js";
import { frame_batches } from "./frame_batches.js";
import { use_model_setup } from "./use_model_setup.js";
import { use_settings } from "./use_settings.js";
import { Header } from "./header.jsx";
import { FindView } from "./find_view.jsx";
import { BatchView } from "./batch_view.jsx";
import { SettingsDialog } from "./settings_dialog.jsx";
import { Footer, show_error } from "./footer.jsx";

export function App() {
  const [page, dispatch_now, page_ref] = use_live_reducer(reduce_page, PAGE_INITIAL);
  // A batch's progress reports are applied once per frame, and before any other action.
  const progress = useRef(null);
  if (progress.current === null)
    progress.current = frame_batches((payloads) => dispatch_now(batch_progressed(payloads)));
  const dispatch = useCallback((action) => {
    progress.current.flush();
    dispatch_now(action);
  }, []);
  // Handlers registered once reach the latest render's areas through this ref.
  const latest = useRef(null);

  // Start-up: every event, file drops, then the engine's status (the areas then ask the model's
  // status and the settings, in this order).
  useEffect(() => {
    const stop = C.listen_all(
      (name, payload) => latest.current.on_event(name, payload),
      (drop) => latest.current.on_drop(drop),
    );
    C.get_status().then((status) => dispatch(status_answered(status)), () => {});
    return stop;
  }, []);

  const [tab, set_tab, tab_ref] = use_live("find");
  const model_setup = use_model_setup(page.download, dispatch);
  const settings = use_settings(dispatch);
  const find = use_find(page, page_ref, dispatch);
  const batch = use_batch(page.batch, dispatch);
  const needs_model = H.needs_model(page.engine, model_setup.status);

  latest.current = {
    on_event(name, payload) {
      if (name === C.EVENT.BATCH_PROGRESS) return progress.current.add(payload);
      progress.current.flush();
      const before = page_ref.current;
      dispatch({ type: name, payload });
      find.after_event(name, payload, before);
      model_setup.after_event(name);
    },
    // Dropped files: the Batch tab queues the images, the Find view opens the first.
    on_drop(drop) {
      if (!drop || drop.kind !== "drop" || !Array.isArray(drop.paths) || drop.paths.length === 0) return;
      if (tab_ref.current === "batch") batch.add_dropped(drop.paths);
      else find.request_open(drop.paths[0]);
    },
  };

  return (
    <div class="layout">
      <Header
        tab={tab}
        set_tab={set_tab}
        busy={find.busy}
        has_image={find.current_image !== null}
        prompt={find.prompt}
        set_prompt={find.set_prompt}
        on_open_image={find.choose_image}
        on_find={find.find_by_text}
        engine_state={page.engine.state}
        status={H.status_message(page.engine, needs_model)}
        on_settings={settings.show}
        on_site_link={() => C.open_url(T.SITE_URL).catch((e) => dispatch(show_error(e)))}
      />
      <main>
        {tab === "find" ? (
          <FindView find={find} model_setup={model_setup} needs_model={needs_model} />
        ) : (
          <BatchView batch={batch} engine_status={page.engine} />
        )}
      </main>
      {settings.open && <SettingsDialog settings={settings} model_status={model_setup.status} />}
      <Footer
        message={H.footer_message({
          error_text: page.footer.error_text,
          notice_text: page.footer.notice_text,
          engine_status: page.engine,
          tab,
        })}
      />
    </div>
  );
}
