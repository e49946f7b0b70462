// The controller of one terminal view: it starts the shell in the desktop,
// polls its output every 80 ms, forwards typed input one write at a time in
// order and the size after a 60 ms debounce, and closes the terminal with the
// view. The widget that draws the character grid is reached only through
// `TerminalWidget`, so the controller runs without a page in the unit tests.

import { pasteWrites } from "./paste";

export const POLL_INTERVAL_MS = 80;
export const RESIZE_DEBOUNCE_MS = 60;
export const TRUNCATED_LINE = "\r\n[部分终端输出因接收过慢已省略]\r\n";

export type TerminalStatus = "starting" | "running" | "exited" | "failed";

export interface TerminalState {
  status: TerminalStatus;
  cwd: string;
  error: string;
}

export interface TerminalWidget {
  readonly cols: number;
  readonly rows: number;
  // Resolves once the widget has taken the data.
  write(data: Uint8Array | string): Promise<void>;
  setInputEnabled(enabled: boolean): void;
  // Fits the grid to its box; false while the box has no width or height.
  fit(): boolean;
  // Focuses the widget when its box is visible.
  focus(): void;
  dispose(): void;
}

export interface TerminalOptions {
  widget: TerminalWidget;
  call<T>(command: string, args: Record<string, unknown>): Promise<T>;
  errorText(error: unknown): string;
  thread: string;
  workspace: string;
  onState(state: TerminalState): void;
}

interface ReadAnswer {
  chunks?: { sequence: number; data: string }[];
  truncated?: boolean;
  status?: string;
  cwd?: string | null;
  error?: string | null;
}

// Standard Base64 (RFC 4648, "=" padding) to bytes.
export function decodeBase64(data: string): Uint8Array {
  const binary = atob(data);
  const bytes = new Uint8Array(binary.length);
  for (let index = 0; index < binary.length; index += 1) bytes[index] = binary.charCodeAt(index);
  return bytes;
}

const STATUSES = new Set<string>(["starting", "running", "exited", "failed"]);

export class TerminalController {
  private id: string | null = null;
  private after = 0;
  private disposed = false;
  // A failed call ends the view: answers still in flight change nothing.
  private failed = false;
  private pollTimer: ReturnType<typeof setTimeout> | undefined;
  private resizeTimer: ReturnType<typeof setTimeout> | undefined;
  private writes: string[] = [];
  private writing = false;
  private state: TerminalState = { status: "starting", cwd: "", error: "" };
  private started = false;

  constructor(private readonly options: TerminalOptions) {}

  get current(): TerminalState {
    return this.state;
  }

  get terminalId(): string | null {
    return this.id;
  }

  async start(): Promise<void> {
    if (this.started || this.disposed) return;
    this.started = true;
    const { widget, call, thread, workspace } = this.options;
    widget.setInputEnabled(false);
    this.setState({ status: "starting", cwd: "", error: "" });
    let id: string;
    try {
      id = await call<string>("terminal_start", { thread: thread === "" ? null : thread, workspace, cols: widget.cols, rows: widget.rows });
    } catch (error) {
      this.fail(error);
      return;
    }
    if (this.disposed) {
      call("terminal_close", { id }).catch(() => {});
      return;
    }
    this.id = id;
    void this.poll();
    this.drainWrites();
  }

  private async poll(): Promise<void> {
    this.pollTimer = undefined;
    if (this.disposed || this.failed || this.id === null) return;
    const { widget, call } = this.options;
    const ended = () => this.disposed || this.failed;
    try {
      const answer = await call<ReadAnswer>("terminal_read", { id: this.id, after: this.after });
      if (ended()) return;
      if (answer?.truncated === true) {
        await widget.write(TRUNCATED_LINE);
        if (ended()) return;
      }
      for (const chunk of answer?.chunks ?? []) {
        await widget.write(decodeBase64(chunk.data));
        if (ended()) return;
        this.after = chunk.sequence;
      }
      const status = typeof answer?.status === "string" && STATUSES.has(answer.status) ? (answer.status as TerminalStatus) : this.state.status;
      this.setState({ status, cwd: answer?.cwd ?? "", error: answer?.error ?? "" });
    } catch (error) {
      if (!ended()) this.fail(error);
      return;
    }
    if (this.state.status === "starting" || this.state.status === "running") {
      this.pollTimer = setTimeout(() => void this.poll(), POLL_INTERVAL_MS);
    }
  }

  // Typed data: queued and sent one write after the other.
  input(text: string) {
    if (this.disposed || this.state.status !== "running") return;
    this.writes.push(text);
    this.drainWrites();
  }

  // Pasted text: cleaned and queued as one paste, bracketed when the shell
  // has asked for it; keys typed after it go after it.
  paste(text: string, bracketed: boolean) {
    if (this.disposed || this.state.status !== "running") return;
    this.writes.push(...pasteWrites(text, bracketed));
    this.drainWrites();
  }

  private drainWrites() {
    if (this.writing || this.id === null) return;
    const text = this.writes.shift();
    if (text === undefined) return;
    this.writing = true;
    this.options.call("terminal_write", { id: this.id, text }).then(
      () => {
        this.writing = false;
        if (!this.disposed) this.drainWrites();
      },
      (error: unknown) => {
        this.writing = false;
        this.writes = [];
        if (!this.disposed && !this.failed) this.fail(error);
      },
    );
  }

  // The box or the font changed.
  resize() {
    if (this.disposed) return;
    clearTimeout(this.resizeTimer);
    this.resizeTimer = setTimeout(() => {
      this.resizeTimer = undefined;
      this.resizeNow();
    }, RESIZE_DEBOUNCE_MS);
  }

  private resizeNow() {
    if (this.disposed) return;
    const { widget, call } = this.options;
    if (!widget.fit()) return;
    if (this.state.status !== "running" || this.id === null) return;
    call("terminal_resize", { id: this.id, cols: widget.cols, rows: widget.rows }).catch((error: unknown) => {
      if (!this.disposed && !this.failed) this.fail(error);
    });
  }

  // An answer equal to the current state changes nothing.
  private setState(next: TerminalState) {
    const previous = this.state;
    if (previous.status === next.status && previous.cwd === next.cwd && previous.error === next.error) return;
    this.state = next;
    this.options.widget.setInputEnabled(next.status === "running");
    this.options.onState(next);
    if (previous.status === "starting" && next.status === "running") {
      this.resizeNow();
      this.options.widget.focus();
    }
  }

  private fail(error: unknown) {
    this.failed = true;
    this.writes = [];
    clearTimeout(this.pollTimer);
    this.pollTimer = undefined;
    this.options.widget.setInputEnabled(false);
    this.setState({ status: "failed", cwd: this.state.cwd, error: this.options.errorText(error) });
  }

  dispose() {
    if (this.disposed) return;
    this.disposed = true;
    clearTimeout(this.pollTimer);
    clearTimeout(this.resizeTimer);
    this.writes = [];
    this.options.widget.dispose();
    if (this.id !== null) this.options.call("terminal_close", { id: this.id }).catch(() => {});
  }
}
