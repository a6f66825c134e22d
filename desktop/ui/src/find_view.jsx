// The Find view: the stage with the image and its masks, and the result panel beside it. Its
// state and operations are use_find.js's.
import { Stage } from "./stage.jsx";
import { ResultPanel } from "./result_panel.jsx";

export function FindView({ find, model_setup, needs_model }) {
  return (
    <>
      <Stage find={find} model_setup={model_setup} needs_model={needs_model} />
      <ResultPanel find={find} />
    </>
  );
}
