// Every fixed text the page shows, in one place.
export const BRAND = "Korvane\u00a0Spotra";
export const SITE_URL = "https://korvane.com";
export const SITE_CAPTION = "korvane.com";

export const TAB_FIND = "Find";
export const TAB_BATCH = "Batch";
export const OPEN_IMAGE = "Open image…";
export const FIND_BUTTON = "Find";
export const PROMPT_PLACEHOLDER = 'Find… e.g. "person", "red car"';
export const PROMPT_PLACEHOLDER_NO_IMAGE = "Open an image first";
export const SETTINGS_CAPTION = "⚙";
export const SETTINGS_TOOLTIP = "Settings";

export const STATUS_LOADING = "Loading engine…";
export const STATUS_READY = "Ready · ";
export const STATUS_WORKING = "Working…";
export const STATUS_MODEL_NEEDED = "Model needed";
export const STATUS_ENGINE_ERROR = "Engine error";

export const VEIL_OPENING = "Analyzing image…";
export const VEIL_FINDING = "Finding…";
export const DROP_TITLE = "Drop an image here";
export const DROP_OR = " or use Open image…";
export const DROP_HINT =
  "Then click any object, drag a box around one, or type what to find — everything runs on this PC.";
export const IMAGE_ALT = "opened";

export const FIND_HINT =
  "Click = select · drag = find similar in a box · wheel = zoom · right-drag = pan · double-click = reset";
export const BATCH_HINT = "One prompt, many images — every match is exported as its own transparent PNG";

export const FOUND = "Found ";
export const NO_RESULTS = "No results yet.";
export const NO_RESULTS_WITH_IMAGE = " Click an object, drag a box, or type a prompt.";
export const SEPARATE_FILES = "Each instance as its own file";
export const EXPORT_BUTTON = "Export cutout (PNG)";
export const COPY_BUTTON = "Copy to clipboard";
export const NOTHING_FOUND = "Nothing found — try a different prompt or click closer to the object.";
export const SEGMENTATION_FAILED = "segmentation failed";
export const EXPORT_FAILED = "export failed";
export const COPIED = "Copied to clipboard";
export const SAVED = "Saved ";
export const SAVE_DEFAULT_NAME = "cutout.png";
export const SAVE_FILTER_NAME = "PNG image";
export const IMAGES_FILTER_NAME = "Images";

export const MODEL_DOWNLOADED = "Model downloaded — starting the engine…";
export const DOWNLOAD_PAUSED = "Download paused — resume anytime.";
