// The boot module, the first script of the main window.

import { createRoot } from "react-dom/client";
import { boot } from "./boot";
import "./theme.css";

// The browser's own context menu stays off everywhere, inside the shell and
// outside it.
globalThis.addEventListener("contextmenu", (event) => event.preventDefault());

const root = createRoot(document.getElementById("root")!);
void boot(root, { loadMain: () => import("./startApplication") });
