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

// Batch tab.
export const ADD_IMAGES = "Add images…";
export const CLEAR = "Clear";
export const BATCH_COUNT_SUFFIX = " image(s) — or drop files here";
export const BATCH_PROMPT_PLACEHOLDER = 'What to find in every image, e.g. "product", "face"';
export const OUTPUT_FOLDER = "Output folder…";
export const NEXT_TO_EACH_IMAGE = "next to each image";
export const CLEAR_OUTPUT_FOLDER = "×";
export const RUN_BATCH = "Run batch";
export const CANCEL = "Cancel";
export const BATCH_EMPTY = "Add or drop images, type a prompt, run.";
export const FOUND_SUFFIX = " found";
export const PENDING = "…";
export const BATCH_FAILED = "batch failed";

// Settings dialog.
export const SETTINGS_TITLE = "Settings";
export const USE_GPU = "Use GPU acceleration (recommended)";
export const USE_GPU_HINT = "Applies immediately; the engine restarts and the current image is re-analyzed.";
export const AI_MODEL = "AI model:";
export const MODEL_UNKNOWN = "unknown";
export const AGENTS_TITLE = "AI agents (MCP)";
export const AGENTS_HINT =
  "Korvane Spotra doubles as an MCP server, so Claude and other AI agents can find and cut out objects in images through it. Everything still runs locally on this PC.";
export const CONNECTED_TAG = "connected to Claude Desktop";
export const DISCONNECT = "Disconnect";
export const CONNECT = "Connect to Claude Desktop";
export const CLAUDE_MISSING = "Claude Desktop not found; use the config below";
export const CONFIG_SUMMARY = "Using Claude Code or another MCP client? Get the config";
export const COPY_CONFIG = "Copy config";
export const CONNECTED_MESSAGE = "Added. Restart Claude Desktop and the tools appear automatically.";
export const COPIED_CONFIG = "Copied.";
export const COPY_CONFIG_FAILED = "Copy failed. Select the snippet text and copy it manually.";
export const SAVE = "Save";
export const ABOUT =
  "Built on Meta's Segment Anything Model 3 (SAM 3), used under the SAM License. All processing happens on this computer.";

// Model setup screen.
export const SETUP_TITLE = "One-time setup: download the AI model";
export const SETUP_HINT_SUFFIX = " — runs fully on this PC afterwards, no internet needed.";
export const DOWNLOAD_MODEL = "Download model";
export const RESUME_DOWNLOAD = "Resume download";
export const PAUSE = "Pause";
