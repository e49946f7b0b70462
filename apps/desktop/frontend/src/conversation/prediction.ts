// The predicted next message: asked 1500 ms after its conditions start to
// hold, once per run, and released (`prediction_cancel`) as soon as its
// answer has come, the conditions stop holding or the composer goes away.

export const PREDICTION_DELAY_MS = 1500;

export interface PredictionDeps {
  call: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  changed: () => void;
}

export class PredictionController {
  #deps: PredictionDeps;
  #asked = new Set<string>();
  #answers = new Map<string, string | null>();
  // The run whose request has started and not been given up yet.
  #open: string | null = null;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #waiting: string | null = null;
  #holding: string | null = null;

  constructor(deps: PredictionDeps) {
    this.#deps = deps;
  }

  // `run` is the last run while the conditions hold, else null.
  update(thread: string, run: string | null) {
    const previous = this.#holding;
    this.#holding = run;
    if (run !== previous) {
      if (this.#timer !== null && this.#waiting !== run) {
        clearTimeout(this.#timer);
        this.#timer = null;
        this.#waiting = null;
      }
      if (this.#open !== null && this.#open !== run) this.#cancel();
      if (previous !== null || run !== null) this.#deps.changed();
    }
    if (run === null || this.#asked.has(run) || this.#timer !== null) return;
    this.#waiting = run;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.#waiting = null;
      if (this.#holding !== run || this.#asked.has(run)) return;
      this.#asked.add(run);
      this.#open = run;
      this.#deps.call("prediction_get", { thread, run }).then(
        (answer) => this.#answers.set(run, typeof answer === "string" && answer !== "" ? answer : null),
        () => this.#answers.set(run, null),
      ).finally(() => {
        if (this.#open === run) this.#cancel();
        this.#deps.changed();
      });
    }, PREDICTION_DELAY_MS);
  }

  // The text shown now.
  text(): string | null {
    return this.#holding === null ? null : this.#answers.get(this.#holding) ?? null;
  }

  // The user took the prediction into the text: it is not offered again.
  taken() {
    if (this.#holding !== null) this.#answers.set(this.#holding, null);
    this.#deps.changed();
  }

  dispose() {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
    this.#cancel();
  }

  #cancel() {
    const run = this.#open;
    if (run === null) return;
    this.#open = null;
    this.#deps.call("prediction_cancel", { run }).catch(() => {});
  }
}
