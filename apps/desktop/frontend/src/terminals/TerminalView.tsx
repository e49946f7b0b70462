// The terminal view of a terminal tab: the terminal emulator widget fitted to
// its box, driven by the controller. Loaded on first use.

import { FitAddon } from "@xterm/addon-fit";
import { Terminal, type ITheme } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { useEffect, useRef, useState } from "react";
import { call, errorText } from "../common/commands";
import { LoadingIndicator } from "../common/elements";
import type { ContentViewProps } from "../workspace/contentViews";
import type { TerminalContent } from "../workspace/layout";
import { TerminalController, type TerminalState, type TerminalWidget } from "./controller";
import "./terminal.css";
import { copyText } from "../common/clipboard";

export const RESTORED_TEXT = "上次终端会话已结束";
export const RESTART_TEXT = "重新启动终端";
export const STARTING_TEXT = "正在启动…";
export const EXITED_TEXT = "终端已退出";
export const BOX_LABEL = "终端内容";

// The widget's 16 colours in the light theme; the dark theme keeps its own.
export const LIGHT_COLOURS: ITheme = {
  black: "#252525", red: "#a51c30", green: "#237137", yellow: "#795d00", blue: "#2456a6", magenta: "#83349d",
  cyan: "#08666f", white: "#717171", brightBlack: "#595959", brightRed: "#b92335", brightGreen: "#207530",
  brightYellow: "#806000", brightBlue: "#285ab5", brightMagenta: "#8e359e", brightCyan: "#087780", brightWhite: "#898989",
};

function styleValue(style: CSSStyleDeclaration, name: string, fallback: string): string {
  const value = style.getPropertyValue(name).trim();
  return value === "" ? fallback : value;
}

// The font and colours from the document's style variables.
function appearanceOf(root: HTMLElement) {
  const style = getComputedStyle(root);
  const size = Number.parseFloat(styleValue(style, "--code-font-size", "15"));
  const weight = Number.parseInt(styleValue(style, "--font-code-weight", "400"), 10);
  const fontWeight = Number.isFinite(weight) ? weight : 400;
  const background = styleValue(style, "--canvas", "#181818");
  const foreground = styleValue(style, "--text", "#dedede");
  const theme: ITheme = { background, foreground, cursor: foreground, ...(root.dataset.theme === "light" ? LIGHT_COLOURS : {}) };
  return {
    fontFamily: styleValue(style, "--font-code", "monospace"),
    fontSize: Number.isFinite(size) && size > 0 ? size : 15,
    fontWeight,
    fontWeightBold: Math.max(700, fontWeight),
    theme,
  };
}

function LiveTerminal({ content }: { content: TerminalContent }) {
  const box = useRef<HTMLDivElement>(null);
  const [state, setState] = useState<TerminalState>({ status: "starting", cwd: "", error: "" });
  useEffect(() => {
    const element = box.current!;
    const root = document.documentElement;
    const terminal = new Terminal({ cursorBlink: true, scrollback: 5000, disableStdin: true, ...appearanceOf(root) });
    const fit = new FitAddon();
    terminal.loadAddon(fit);
    terminal.open(element);
    const visible = () => element.getClientRects().length > 0 && element.clientWidth > 0 && element.clientHeight > 0;
    const widget: TerminalWidget = {
      get cols() {
        return terminal.cols;
      },
      get rows() {
        return terminal.rows;
      },
      write: (data) => new Promise<void>((resolve) => terminal.write(data, resolve)),
      setInputEnabled: (enabled) => {
        terminal.options.disableStdin = !enabled;
      },
      fit: () => {
        if (!visible()) return false;
        fit.fit();
        return true;
      },
      focus: () => {
        if (visible()) terminal.focus();
      },
      dispose: () => terminal.dispose(),
    };
    widget.fit();
    const controller = new TerminalController({
      widget,
      call,
      errorText,
      thread: content.thread,
      workspace: content.workspace,
      onState: setState,
    });
    // Ctrl+C with a selection copies it instead of interrupting the shell.
    // Ctrl+V pastes as Ctrl+Shift+V and Shift+Insert do: the key is left to
    // the web view, whose paste is taken below. When the clipboard holds
    // no text the key goes to the shell after all, as the quoted insert it is
    // there.
    let pasteByKey = false;
    terminal.attachCustomKeyEventHandler((event) => {
      if (event.type !== "keydown") return true;
      pasteByKey = false;  // a paste that never came belongs to no later key
      if (!event.ctrlKey || event.altKey || event.metaKey) return true;
      const key = event.key.toLowerCase();
      if (key === "c" && terminal.hasSelection()) {
        void copyText(terminal.getSelection()).catch(() => {});
        return false;
      }
      if (key === "v" && !event.shiftKey) {
        pasteByKey = true;
        return false;
      }
      return true;
    });
    // Every road of a paste (the keys, the middle button) ends in the
    // widget's text area: the web view inserts the text there (the middle
    // button's primary selection is in no event) and it is taken from there,
    // before the widget, whose own paste handler would send it as it stands.
    // The controller sends it cleaned, as one paste.
    const area = terminal.textarea!;
    const onPaste = (event: ClipboardEvent) => {
      const byKey = pasteByKey;
      pasteByKey = false;
      event.stopPropagation();
      const text = event.clipboardData?.getData("text/plain") ?? "";
      if (byKey && text === "") {
        event.preventDefault();
        controller.input("\x16");
      } else if (event.target !== area) {
        event.preventDefault();
        if (text !== "") controller.paste(text, terminal.modes.bracketedPasteMode);
      }
    };
    const inserted = (event: Event) => ((event as InputEvent).inputType ?? "").startsWith("insertFrom");
    let before = { value: "", start: 0, end: 0 };
    const onBeforeInput = (event: Event) => {
      if (inserted(event)) before = { value: area.value, start: area.selectionStart, end: area.selectionEnd };
    };
    const onInput = (event: Event) => {
      if (!inserted(event)) return;
      event.stopImmediatePropagation();
      const { value, start, end } = before;
      const text = area.value.slice(start, area.value.length - (value.length - end));
      before = { value: "", start: 0, end: 0 };
      area.value = "";
      if (text !== "") controller.paste(text, terminal.modes.bracketedPasteMode);
    };
    element.addEventListener("paste", onPaste, true);
    area.addEventListener("beforeinput", onBeforeInput, true);
    area.addEventListener("input", onInput, true);
    const typed = terminal.onData((data) => controller.input(data));
    const resized = new ResizeObserver(() => controller.resize());
    resized.observe(element);
    const restyled = new MutationObserver(() => {
      const next = appearanceOf(root);
      terminal.options.theme = next.theme;
      terminal.options.fontFamily = next.fontFamily;
      terminal.options.fontSize = next.fontSize;
      terminal.options.fontWeight = next.fontWeight as never;
      terminal.options.fontWeightBold = next.fontWeightBold as never;
      controller.resize();
    });
    restyled.observe(root, { attributes: true, attributeFilter: ["data-theme", "style", "class"] });
    // A reload or a profile switch ends the page without unmounting it.
    const onPageHide = () => controller.dispose();
    window.addEventListener("pagehide", onPageHide);
    void controller.start();
    return () => {
      window.removeEventListener("pagehide", onPageHide);
      element.removeEventListener("paste", onPaste, true);
      area.removeEventListener("beforeinput", onBeforeInput, true);
      area.removeEventListener("input", onInput, true);
      restyled.disconnect();
      resized.disconnect();
      typed.dispose();
      controller.dispose();
    };
  }, [content.thread, content.workspace]);
  return (
    <div className="terminal-view" role="group" aria-label={BOX_LABEL} data-terminal-status={state.status}>
      {state.status === "starting" ? (
        <div className="terminal-status"><LoadingIndicator label={STARTING_TEXT} /></div>
      ) : state.status === "exited" ? (
        <div className="terminal-status">{EXITED_TEXT}</div>
      ) : null}
      {state.error !== "" ? <div className="terminal-error" role="alert">{state.error}。可关闭此终端后重新打开。</div> : null}
      <div ref={box} className="terminal-area" />
    </div>
  );
}

export default function TerminalView({ content }: ContentViewProps<TerminalContent>) {
  const [running, setRunning] = useState(content.autoStart);
  if (!running) {
    return (
      <div className="terminal-view terminal-restored" role="group" aria-label={BOX_LABEL}>
        <p className="terminal-status">{RESTORED_TEXT}</p>
        <button type="button" className="terminal-restart" onClick={() => setRunning(true)}>{RESTART_TEXT}</button>
      </div>
    );
  }
  return <LiveTerminal content={content} />;
}
