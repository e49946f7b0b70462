import "./research.css";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { PageRuntime } from "./runtime";

// The research page as the desktop's studio serves it: one classic script
// inside a sandboxed frame, talking with the window only through window
// messages of the research page protocol.

const root = document.getElementById("root");
if (root) {
  const runtime = new PageRuntime(window);
  createRoot(root).render(<App runtime={runtime} />);
  runtime.start();
  // The page may open no connection: what a fetch meets is kept on the root
  // element for the window tests ("refused" under the studio's policy).
  fetch(location.href, { mode: "no-cors", cache: "no-store" }).then(
    () => (document.documentElement.dataset.fetch = "allowed"),
    () => (document.documentElement.dataset.fetch = "refused"),
  );
}
