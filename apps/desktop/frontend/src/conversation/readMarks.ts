// Read marks: the last run of a shown conversation is marked read once it has
// ended unread, while the window has focus, the document is visible and the
// conversation's surface is on screen.

export const READ_NOTICE = "thread-read";

export interface ReadMarkSubject {
  threadId: string;
  // The conversation's last run, or null.
  lastRun: { id: string; active: boolean } | null;
  attention: { run_id: string; unread: boolean } | null;
  screenVisible: boolean;
  surfaceHeight: () => number;
}

export interface ReadMarkDeps {
  call: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  dismiss: (id: string) => void;
  error: (id: string, error: unknown) => void;
  focused: () => boolean;
  documentVisible: () => boolean;
}

export class ReadMarker {
  #deps: ReadMarkDeps;
  #subject: ReadMarkSubject | null = null;
  #inFlight = false;
  #done = new Set<string>();

  constructor(deps: ReadMarkDeps) {
    this.#deps = deps;
  }

  set(subject: ReadMarkSubject) {
    this.#subject = subject;
    this.check();
  }

  // Called on every trigger: window focus, visibility, the screen's event.
  check() {
    const subject = this.#subject;
    if (subject === null || this.#inFlight) return;
    const { lastRun, attention } = subject;
    if (lastRun === null || lastRun.active || attention === null || attention.run_id !== lastRun.id || !attention.unread) return;
    const key = `${subject.threadId}\n${lastRun.id}`;
    if (this.#done.has(key) || !subject.screenVisible) return;
    if (!this.#deps.documentVisible() || !this.#deps.focused() || subject.surfaceHeight() <= 0) return;
    this.#inFlight = true;
    this.#deps.call("mark_thread_read", { threadId: subject.threadId, runId: lastRun.id }).then(
      () => {
        this.#done.add(key);
        this.#deps.dismiss(READ_NOTICE);
      },
      (error) => this.#deps.error(READ_NOTICE, error),
    ).finally(() => {
      this.#inFlight = false;
    });
  }
}
