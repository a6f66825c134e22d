// Entry point: mounts the page's one component into the element `app`.
import { render } from "preact";
import { App } from "./app.jsx";
import "./style.css";

render(<App />, document.getElementById("app"));
