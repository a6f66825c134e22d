// State that handlers and gestures read at once is kept "live": a state value for rendering plus a
// ref that always holds the latest value, so an operation never reads a stale render.
import { useCallback, useRef, useState } from "preact/hooks";

// [value, set(next | (previous) => next), ref]
export function use_live(initial) {
  const [value, set_value] = useState(initial);
  const ref = useRef(value);
  const set = useCallback((next) => {
    const v = typeof next === "function" ? next(ref.current) : next;
    ref.current = v;
    set_value(v);
  }, []);
  return [value, set, ref];
}

// useReducer with the latest state in a ref: [state, dispatch(action), ref]. `reducer` must be a
// pure function that does not change (a module's own).
export function use_live_reducer(reducer, initial) {
  const [state, set_state] = useState(initial);
  const ref = useRef(state);
  const dispatch = useCallback((action) => {
    const next = reducer(ref.current, action);
    if (next === ref.current) return;
    ref.current = next;
    set_state(next);
  }, []);
  return [state, dispatch, ref];
}
