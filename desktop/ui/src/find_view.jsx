// The Find view: the stage with the image and its masks, and the result panel beside it.
import { Stage } from "./stage.jsx";
import { ResultPanel } from "./result_panel.jsx";

export function FindView(props) {
  return (
    <>
      <Stage {...props} />
      <ResultPanel {...props} />
    </>
  );
}
