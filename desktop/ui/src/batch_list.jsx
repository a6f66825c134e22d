// The Batch tab's file list: a bordered box that scrolls, a row per file. A run may have tens of
// thousands of files, so only the blocks of rows (batch_rows.js) in sight, and a box's height of
// rows above and below them, are drawn; the blocks further up and down stand in as one empty box
// each side, as high as they are: measured when they were last drawn, else estimated from the rows
// measured so far. A drawn block is drawn again only when one of its rows changed, or the run
// began or ended.
import { Component } from "preact";
import { useEffect, useLayoutEffect, useReducer, useRef } from "preact/hooks";
import * as H from "./helpers.js";
import * as T from "./texts.js";
import { IsolatedText, MessageText } from "./isolated_text.jsx";

// The gap between the list's rows (style.css, .batch-list).
const GAP = 4;
// A row's height with its gap before any row was measured.
const PITCH_GUESS = 28;
// The box's height before it was measured.
const HEIGHT_GUESS = 1000;

// How many times in a row a measurement may draw the list again (the blocks in sight measured,
// then those that came into sight), so that rows that change the mean height cannot go on.
const MAX_SETTLING = 4;

// rows: a row list (batch_rows.js); running: a run is going; empty: show the empty list's text.
export function BatchList({ rows, running, empty }) {
  const box = useRef(null);
  const [, redraw] = useReducer((n) => n + 1, 0);
  // heights: block -> its measured height with the gaps after its rows; pitch: a row's mean height
  // with its gap; top, height: the part of the content in sight; rows, drawn: the last drawing.
  const view = useRef(null);
  if (view.current === null)
    view.current = { heights: new WeakMap(), pitch: PITCH_GUESS, top: 0, height: HEIGHT_GUESS, settling: 0 };
  const v = view.current;
  const s = sight(v, rows);
  v.rows = rows;
  v.drawn = sight_key(s);

  // Measures the drawn blocks and draws again when that moves what is in sight.
  useLayoutEffect(() => {
    const el = box.current;
    v.top = el.scrollTop;
    v.height = el.clientHeight || HEIGHT_GUESS;
    const items = el.querySelectorAll(":scope > .batch-file");
    let at = 0;
    let total = 0;
    for (let b = s.first; b < s.last && at < items.length; b++) {
      const block = rows.blocks[b];
      const top = items[at].getBoundingClientRect().top;
      at += block.length;
      const height = items[Math.min(at, items.length) - 1].getBoundingClientRect().bottom - top + GAP;
      v.heights.set(block, height);
      total += height;
    }
    if (at > 0) v.pitch = total / at;
    if (sight_key(sight(v, rows)) === v.drawn || v.settling >= MAX_SETTLING) {
      v.settling = 0;
    } else {
      v.settling++;
      redraw();
    }
  });

  // The box scrolled or changed its size (a new width wraps rows anew: what was measured goes).
  useEffect(() => {
    const el = box.current;
    let frame = null;
    let width = el.clientWidth;
    const look = () => {
      frame = null;
      v.top = el.scrollTop;
      v.height = el.clientHeight || HEIGHT_GUESS;
      if (el.clientWidth !== width) {
        width = el.clientWidth;
        v.heights = new WeakMap();
      }
      if (sight_key(sight(v, v.rows)) !== v.drawn) redraw();
    };
    const soon = () => {
      if (frame === null) frame = requestAnimationFrame(look);
    };
    el.addEventListener("scroll", soon, { passive: true });
    const sizes = new ResizeObserver(soon);
    sizes.observe(el);
    return () => {
      el.removeEventListener("scroll", soon);
      sizes.disconnect();
      if (frame !== null) cancelAnimationFrame(frame);
    };
  }, []);

  return (
    <div class="batch-list" ref={box}>
      {s.above > 0 && <div key="above" style={{ height: `${s.above - GAP}px`, flexShrink: 0 }} />}
      {rows.blocks.slice(s.first, s.last).map((block, k) => (
        <RowBlock key={s.first + k} rows={block} first={(s.first + k) * H.ROW_BLOCK} running={running} />
      ))}
      {s.below > 0 && <div key="below" style={{ height: `${s.below - GAP}px`, flexShrink: 0 }} />}
      {empty && (
        <div key="empty" class="empty muted">
          {T.BATCH_EMPTY}
        </div>
      )}
    </div>
  );
}

// The blocks [first, last) to draw (those in sight and a box's height around them) and the
// heights of the blocks above and below them.
function sight(v, rows) {
  const heights = rows.blocks.map((block) => v.heights.get(block) ?? block.length * v.pitch);
  const [first, last] = H.blocks_in_view(heights, v.top - v.height, v.top + 2 * v.height);
  const sum = (from, to) => heights.slice(from, to).reduce((a, h) => a + h, 0);
  return { first, last, above: sum(0, first), below: sum(last, heights.length) };
}

const sight_key = (s) => `${s.first}:${s.last}:${Math.round(s.above)}:${Math.round(s.below)}`;

// One block of rows, drawn again only when it changed.
class RowBlock extends Component {
  shouldComponentUpdate(next) {
    const now = this.props;
    return next.rows !== now.rows || next.running !== now.running || next.first !== now.first;
  }

  render({ rows, first, running }) {
    return rows.map((row, i) => <BatchFile key={`${first + i}:${row.path}`} row={row} running={running} />);
  }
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
