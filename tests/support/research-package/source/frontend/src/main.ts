import "./research.css";

// The research page as the desktop's studio serves it: one classic script
// inside a sandboxed frame, talking with the window only through window
// messages of the research page protocol. It announces itself with "ready",
// answers the window's "init" by applying the appearance (and raising
// "research-appearance", after which the studio's loader reports "painted")
// and shows the list of publications it was given.

const PROTOCOL = "kestrova.research.v1";
const CAPABILITIES = ["publication-reader-v1", "view-checkpoint-v1"];

// A publication as the window lists it.
interface PublicationReference {
  kind: string;
  id: string;
  version: string;
}

interface SummaryItem {
  reference: PublicationReference;
  title: string;
}

interface Appearance {
  theme?: string;
  reducedMotion?: boolean;
  variables?: Record<string, unknown>;
}

interface Envelope {
  protocol?: unknown;
  channel?: unknown;
  type?: unknown;
  payload?: unknown;
}

// The value of the first script element that carries `name`.
function scriptAttribute(name: string): string | null {
  for (const script of Array.from(document.querySelectorAll("script"))) {
    const value = script.getAttribute(name);
    if (value !== null) return value;
  }
  return null;
}

// Renders the publication list of the research page into `root`.
function render(root: HTMLElement, publications: SummaryItem[]): void {
  root.replaceChildren();
  const heading = document.createElement("h1");
  heading.className = "research-title";
  heading.textContent = "研究工作台";
  root.append(heading);
  const list = document.createElement("ul");
  list.className = "research-studies";
  for (const item of publications) {
    const entry = document.createElement("li");
    const { kind, id, version } = item.reference;
    entry.dataset.study = `${kind}/${id}/${version}`;
    entry.textContent = item.title;
    list.append(entry);
  }
  root.append(list);
}

// Sets the theme, the motion preference and the custom properties of the
// page's root element, then tells the loader that the appearance is applied.
function applyAppearance(appearance: Appearance): void {
  const root = document.documentElement;
  root.dataset.theme = appearance.theme === "dark" ? "dark" : "light";
  root.dataset.motion = appearance.reducedMotion ? "reduce" : "full";
  for (const [name, value] of Object.entries(appearance.variables ?? {})) {
    if (/^--[a-z0-9-]+$/.test(name) && typeof value === "string") root.style.setProperty(name, value);
  }
  window.dispatchEvent(new Event("research-appearance"));
}

function start(): void {
  const channel = scriptAttribute("data-channel");
  const parentOrigin = scriptAttribute("data-parent");
  const root = document.getElementById("root");
  if (!root) return;
  render(root, []);
  // The page may open no connection: what a fetch meets is kept on the root
  // element for the tests ("refused" under the studio's policy).
  fetch(location.href, { mode: "no-cors", cache: "no-store" }).then(
    () => (document.documentElement.dataset.fetch = "allowed"),
    () => (document.documentElement.dataset.fetch = "refused"),
  );
  if (channel === null || parentOrigin === null) return;
  const post = (type: string, payload?: unknown) =>
    window.parent.postMessage({ protocol: PROTOCOL, channel, type, payload: payload ?? null }, parentOrigin);
  let initialized = false;
  window.addEventListener("message", (event: MessageEvent) => {
    if (event.source !== window.parent || event.origin !== parentOrigin) return;
    const data = event.data as Envelope | null;
    if (!data || typeof data !== "object" || data.protocol !== PROTOCOL || data.channel !== channel) return;
    const payload = (data.payload ?? {}) as { publications?: SummaryItem[]; appearance?: Appearance };
    if (data.type === "hello") {
      post("ready", { capabilities: CAPABILITIES });
    } else if (data.type === "init" && !initialized) {
      initialized = true;
      applyAppearance(payload.appearance ?? {});
      render(root, payload.publications ?? []);
    } else if (data.type === "appearance" && initialized) {
      const changed = (data.payload ?? {}) as { appearance?: Appearance } & Appearance;
      applyAppearance(changed.appearance ?? changed);
    }
  });
  post("ready", { capabilities: CAPABILITIES });
}

start();
