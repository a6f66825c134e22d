// The page: one component holding all page state. It talks to the program only through the
// adapter (shell.js): commands, events, file drops, dialogs and the site link. The views below it
// (header, Find view, Batch view, settings dialog, footer) receive state and operations as props.
//
// State that event handlers and gestures read at once is kept "live": a state value for rendering
// plus a ref that always holds the latest value, so operations never read a stale render.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import * as shell from "./shell.js";
import * as H from "./helpers.js";
import * as T from "./texts.js";
import { Header } from "./header.jsx";
import { FindView } from "./find_view.jsx";
import { BatchView } from "./batch_view.jsx";
import { SettingsDialog } from "./settings_dialog.jsx";
import { Footer } from "./footer.jsx";
import { decode_mask, draw_overlay } from "./mask_overlay.js";

// The ten program events, in the order the page subscribes to them.
export const EVENTS = [
  "spotra:status", "model:progress", "model:done", "model:error", "spotra:opened",
  "spotra:opened-error", "spotra:result", "spotra:export", "spotra:batch-progress", "spotra:batch-done",
];

const INITIAL_VIEW = { scale: 1, tx: 0, ty: 0 };

function useLive(initial) {
  const [value, setValue] = useState(initial);
  const ref = useRef(value);
  const set = useCallback((next) => {
    const v = typeof next === "function" ? next(ref.current) : next;
    ref.current = v;
    setValue(v);
  }, []);
  return [value, set, ref];
}

export function App() {
  const [engineStatus, setEngineStatus, engineStatusRef] = useLive({ state: "loading", message: null, device: null });
  const [tab, setTab, tabRef] = useLive("find");
  const [currentImage, setCurrentImage, currentImageRef] = useLive(null);
  const lastOpenPathRef = useRef(null);
  const [opening, setOpening, openingRef] = useLive(false);
  const [segmenting, setSegmenting, segmentingRef] = useLive(false);
  const [findPrompt, setFindPrompt, findPromptRef] = useLive("");
  const [results, setResults, resultsRef] = useLive([]);
  const [selection, setSelection, selectionRef] = useLive([]);
  const [hovered, setHovered, hoveredRef] = useLive(null);
  const [separateFiles, setSeparateFiles, separateFilesRef] = useLive(false);
  const [viewTransform, setViewTransform, viewTransformRef] = useLive(INITIAL_VIEW);
  const [errorText, setErrorText] = useState(null);
  const [noticeText, setNoticeText] = useState(null);
  // Model setup (the model setup screen builds on these).
  const [modelStatus, setModelStatus] = useState(null);
  const [downloading, setDownloading] = useState(false);
  const [downloadProgress, setDownloadProgress] = useState(null);
  // Settings dialog.
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [useGpu, setUseGpu] = useState(true);
  const [mcpInfo, setMcpInfo] = useState(null);
  const [mcpMessage, setMcpMessage] = useState("");
  // Batch tab.
  const [batchPaths, setBatchPaths] = useState([]);
  const [batchPrompt, setBatchPrompt] = useState("");
  const [batchOutDir, setBatchOutDir] = useState(null);
  const [batchRunning, setBatchRunning] = useState(false);
  const [batchRows, setBatchRows] = useState([]);
  const [batchSummary, setBatchSummary] = useState(null);

  // Elements and plain (not rendered) values.
  const stageRef = useRef(null);
  const imageRef = useRef(null);
  const overlayRef = useRef(null);
  const pressRef = useRef(null);
  const dragBoxRef = useRef(null);
  // Decoded masks by list position: grey levels for hit testing, tinted images for drawing;
  // `generation` changes whenever the results they belong to do.
  const masksRef = useRef({ generation: 0, pixels: [], tinted: [] });
  // Watches the sizes of the image and of the stage (watchSize): the element of each slot.
  const sizeObserverRef = useRef(null);
  const watchedRef = useRef({ image: null, stage: null });

  const model_needed = H.needs_model(engineStatus, modelStatus);
  const busy = H.is_busy(engineStatus, opening, segmenting);
  const busyNow = () => H.is_busy(engineStatusRef.current, openingRef.current, segmentingRef.current);

  // --- footer slots -------------------------------------------------------------------------
  function setError(text) {
    setErrorText(text);
    if (typeof text === "string" && text !== "") setNoticeText(null);
  }

  // --- overlay -------------------------------------------------------------------------------
  function imageRect() {
    const img = imageRef.current;
    const stage = stageRef.current;
    if (!img || !stage) return null;
    const i = img.getBoundingClientRect();
    const s = stage.getBoundingClientRect();
    return { x: i.left - s.left, y: i.top - s.top, w: i.width, h: i.height };
  }

  function redrawOverlay() {
    const canvas = overlayRef.current;
    const stage = stageRef.current;
    if (!canvas || !stage) return;
    const w = stage.clientWidth;
    const h = stage.clientHeight;
    const r = window.devicePixelRatio || 1;
    // A new bitmap only when the size changes: reallocating one costs more than clearing it.
    const bw = Math.round(w * r);
    const bh = Math.round(h * r);
    if (canvas.width !== bw || canvas.height !== bh) {
      canvas.width = bw;
      canvas.height = bh;
    }
    canvas.style.width = `${w}px`;
    canvas.style.height = `${h}px`;
    const ctx = canvas.getContext("2d");
    ctx.setTransform(r, 0, 0, r, 0, 0);
    ctx.clearRect(0, 0, w, h);
    const rect = imageRect();
    if (!rect) return;
    draw_overlay(ctx, {
      rect,
      results: resultsRef.current,
      masks: masksRef.current.tinted,
      selection: selectionRef.current,
      hovered: hoveredRef.current,
      drag_box: dragBoxRef.current,
    });
  }

  // Empties the mask lists and stops any rebuild still decoding.
  function dropMasks() {
    const m = masksRef.current;
    m.generation += 1;
    m.pixels = [];
    m.tinted = [];
  }

  // Rebuilds the masks of `list` into fresh lists, filled in list order; the decoding of all of
  // them starts at once. A newer rebuild (or an open) makes this one stop without touching the
  // lists. A mask that cannot be decoded leaves its instance without a mask: drawn as its box only,
  // never hit.
  async function rebuildMasks(list) {
    dropMasks();
    const m = masksRef.current;
    const generation = m.generation;
    const { pixels, tinted } = m;
    const decoding = list.map((inst, p) => decode_mask(inst.maskPng, H.palette_colour(p)));
    for (let p = 0; p < list.length; p++) {
      const mask = await decoding[p];
      if (masksRef.current.generation !== generation) return;
      pixels[p] = mask ? mask.pixels : null;
      tinted[p] = mask;
    }
    redrawOverlay();
    // A DOM event (not a back-end one) for whoever waits for the drawing: the page tests, the benchmark.
    window.dispatchEvent(new CustomEvent("spotra:masks-drawn", { detail: { count: list.length } }));
  }

  function hitTest(x, y) {
    return H.hit_test(x, y, resultsRef.current, masksRef.current.pixels);
  }

  function setHoveredNow(index) {
    if (index === hoveredRef.current) return;
    setHovered(index);
    redrawOverlay();
  }

  function toggleSelection(index) {
    setSelection((s) => H.toggle_selection(s, index));
  }

  function resetView() {
    setViewTransform(INITIAL_VIEW);
  }

  // --- opening and searching -----------------------------------------------------------------
  function requestOpen(path) {
    lastOpenPathRef.current = path;
    setError(null);
    setOpening(true);
    setResults([]);
    setSelection([]);
    setHovered(null);
    dropMasks();
    resetView();
    shell.invoke("open_image", { path }).catch((e) => {
      setOpening(false);
      setError(e);
    });
  }

  function chooseImage() {
    shell
      .openDialog({ multiple: false, directory: false, filters: [{ name: T.IMAGES_FILTER_NAME, extensions: H.IMAGE_EXTENSIONS }] })
      .then((answer) => {
        if (typeof answer === "string") requestOpen(answer);
      }, setError);
  }

  function startSearch(command, args) {
    setError(null);
    setSegmenting(true);
    shell.invoke(command, args).catch((e) => {
      setSegmenting(false);
      setError(e);
    });
  }

  function findByText() {
    if (!currentImageRef.current || H.is_blank(findPromptRef.current) || busyNow()) return;
    startSearch("segment_text", { text: findPromptRef.current });
  }

  function findAtPoint(x, y) {
    if (!currentImageRef.current || busyNow()) return;
    startSearch("segment_point", { x, y });
  }

  function findInBox(box) {
    if (!currentImageRef.current || busyNow()) return;
    const text = findPromptRef.current.trim();
    startSearch("segment_box", { x: box.x, y: box.y, w: box.w, h: box.h, text: text === "" ? null : text });
  }

  // --- export and copy -----------------------------------------------------------------------
  function targets() {
    return H.target_indices(selectionRef.current, resultsRef.current);
  }

  function saveCutout() {
    if (!currentImageRef.current || targets().length === 0) return;
    shell
      .saveDialog({ defaultPath: T.SAVE_DEFAULT_NAME, filters: [{ name: T.SAVE_FILTER_NAME, extensions: ["png"] }] })
      .then((dest) => {
        if (dest == null) return;
        setError(null);
        shell
          .invoke("export_cutout", { indices: targets(), dest, crop: true, separate: separateFilesRef.current })
          .catch(setError);
      }, setError);
  }

  function copyToClipboard() {
    if (!currentImageRef.current || targets().length === 0) return;
    setError(null);
    shell.invoke("copy_cutout", { indices: targets() }).catch(setError);
  }

  // --- model status and settings -------------------------------------------------------------
  function refreshModelStatus() {
    shell.invoke("model_status").then(setModelStatus, () => setModelStatus(null));
  }

  // Resolves (never rejects) once mcpInfo holds the answer, or null after a failure.
  function refreshMcpInfo() {
    return shell.invoke("mcp_info").then(setMcpInfo, () => setMcpInfo(null));
  }

  // --- events --------------------------------------------------------------------------------
  const on_event = {
    "spotra:status"(payload) {
      const previous = engineStatusRef.current.state;
      setEngineStatus(payload);
      if (previous === "loading" && payload.state === "ready" && currentImageRef.current && lastOpenPathRef.current !== null)
        requestOpen(lastOpenPathRef.current);
    },
    "spotra:opened"(p) {
      setOpening(false);
      setCurrentImage({ id: p.id, width: p.width, height: p.height, url: shell.localFileUrl(p.previewPath) });
      setResults([]);
      setSelection([]);
      setHovered(null);
      rebuildMasks([]);
    },
    "spotra:opened-error"(p) {
      setOpening(false);
      setError(p.message);
    },
    "spotra:result"(p) {
      setSegmenting(false);
      if (!p.ok) {
        setError(p.error == null ? T.SEGMENTATION_FAILED : p.error);
        return;
      }
      const list = Array.isArray(p.instances) ? p.instances : [];
      setResults(list);
      setSelection(list.map((i) => i.index));
      setHovered(null);
      setNoticeText(list.length === 0 ? T.NOTHING_FOUND : null);
      rebuildMasks(list);
    },
    "spotra:export"(p) {
      if (p.ok) setNoticeText(p.dest === "clipboard" ? T.COPIED : H.saved_notice(p.dest));
      else setError(p.error == null ? T.EXPORT_FAILED : p.error);
    },
    "model:progress"(p) {
      setDownloadProgress(p);
    },
    "model:done"() {
      setDownloading(false);
      setDownloadProgress(null);
      setNoticeText(T.MODEL_DOWNLOADED);
      refreshModelStatus();
    },
    "model:error"(p) {
      setDownloading(false);
      const message = p && typeof p.message === "string" ? p.message : "";
      if (message.includes("cancelled")) setNoticeText(T.DOWNLOAD_PAUSED);
      else setError(message);
      refreshModelStatus();
    },
    "spotra:batch-progress"(p) {
      setBatchRows((rows) => H.apply_batch_progress(rows, p));
    },
    // Ends the run with its summary; an answer without counts (no engine loaded) ends it with its
    // error in the footer instead.
    "spotra:batch-done"(p) {
      setBatchRunning(false);
      const summary = H.batch_summary_text(p);
      if (summary === null) setError(H.batch_done_error(p));
      else setBatchSummary(summary);
    },
  };

  function onFileDrop(drop) {
    if (!drop || drop.kind !== "drop" || !Array.isArray(drop.paths) || drop.paths.length === 0) return;
    if (tabRef.current === "batch") setBatchPaths((paths) => H.union_image_paths(paths, drop.paths));
    else requestOpen(drop.paths[0]);
  }

  // Handlers registered once read the latest render's functions through this ref.
  const latest = useRef(null);
  latest.current = { on_event, onFileDrop, redrawOverlay };

  // --- start-up and teardown -----------------------------------------------------------------
  useEffect(() => {
    let alive = true;
    const endings = [];
    const keep = (subscribing) =>
      subscribing.then(
        (end) => (alive ? endings.push(end) : end()),
        () => {},
      );
    for (const name of EVENTS) keep(shell.listen(name, (payload) => latest.current.on_event[name](payload)));
    keep(shell.onFileDrop((drop) => latest.current.onFileDrop(drop)));
    shell.invoke("get_status").then(setEngineStatus, () => {});
    refreshModelStatus();
    shell.invoke("get_settings").then((s) => setUseGpu(!(s && s.gpu === "off")), () => {});
    const onResize = () => latest.current.redrawOverlay();
    window.addEventListener("resize", onResize);
    return () => {
      alive = false;
      for (const end of endings) end();
      window.removeEventListener("resize", onResize);
      if (sizeObserverRef.current) sizeObserverRef.current.disconnect();
    };
  }, []);

  // Zoom, pan and selection changes redraw at the next animation frame.
  useEffect(() => {
    const frame = requestAnimationFrame(() => latest.current.redrawOverlay());
    return () => cancelAnimationFrame(frame);
  }, [viewTransform, selection]);

  useEffect(() => {
    if (settingsOpen) refreshMcpInfo();
  }, [settingsOpen]);

  // The image and stage elements: a change of either's size redraws the overlay. The image's size
  // is its own; the stage's moves the image within it (a footer message growing to three lines
  // makes the stage lower and the centred image moves up).
  function watchSize(slot, el) {
    if (!sizeObserverRef.current) sizeObserverRef.current = new ResizeObserver(() => latest.current.redrawOverlay());
    const watched = watchedRef.current;
    if (watched[slot] === el) return;
    if (watched[slot]) sizeObserverRef.current.unobserve(watched[slot]);
    watched[slot] = el;
    if (el) sizeObserverRef.current.observe(el);
  }
  const setImageElement = useCallback((el) => {
    imageRef.current = el;
    watchSize("image", el);
  }, []);
  const setStageElement = useCallback((el) => {
    stageRef.current = el;
    watchSize("stage", el);
  }, []);

  const find = {
    // state
    currentImage, busy, results, selection, hovered, separateFiles, viewTransform, opening, segmenting,
    needsModel: model_needed,
    // model setup screen (shown on the stage while the model is missing)
    modelStatus, downloading, downloadProgress, setDownloading, setError,
    // elements
    stageRef, imageRef, overlayRef, setImageElement, setStageElement,
    // operations
    redrawOverlay, hitTest, toggleSelection, findAtPoint, findInBox, resetView, setHoveredNow,
    setSeparateFiles, saveCutout, copyToClipboard,
    // gesture state
    pressRef, dragBoxRef, currentImageRef, viewTransformRef, setViewTransform, busyNow, hoveredRef,
  };

  return (
    <div class="layout">
      <Header
        tab={tab}
        setTab={setTab}
        busy={busy}
        hasImage={currentImage !== null}
        findPrompt={findPrompt}
        setFindPrompt={setFindPrompt}
        onOpenImage={chooseImage}
        onFind={findByText}
        engineState={engineStatus.state}
        status={H.status_message(engineStatus, model_needed)}
        onSettings={() => setSettingsOpen(true)}
        onSiteLink={() => shell.openUrl(T.SITE_URL).catch(setError)}
      />
      <main>
        {tab === "find" ? (
          <FindView {...find} />
        ) : (
          <BatchView
            engineStatus={engineStatus}
            batchPaths={batchPaths}
            setBatchPaths={setBatchPaths}
            batchPrompt={batchPrompt}
            setBatchPrompt={setBatchPrompt}
            batchOutDir={batchOutDir}
            setBatchOutDir={setBatchOutDir}
            batchRunning={batchRunning}
            setBatchRunning={setBatchRunning}
            batchRows={batchRows}
            setBatchRows={setBatchRows}
            batchSummary={batchSummary}
            setBatchSummary={setBatchSummary}
            setError={setError}
          />
        )}
      </main>
      {settingsOpen && (
        <SettingsDialog
          close={() => setSettingsOpen(false)}
          useGpu={useGpu}
          setUseGpu={setUseGpu}
          modelStatus={modelStatus}
          mcpInfo={mcpInfo}
          mcpMessage={mcpMessage}
          setMcpMessage={setMcpMessage}
          refreshMcpInfo={refreshMcpInfo}
          setError={setError}
        />
      )}
      <Footer message={H.footer_message({ error_text: errorText, notice_text: noticeText, engine_status: engineStatus, tab })} />
    </div>
  );
}
