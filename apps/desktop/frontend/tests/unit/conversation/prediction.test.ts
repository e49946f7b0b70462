import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { PredictionController } from "../../../src/conversation/prediction";

describe("the prediction", () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  function controller(answer: Promise<unknown> = Promise.resolve("下一步")) {
    const calls: [string, Record<string, unknown>][] = [];
    const prediction = new PredictionController({
      call: (command, args) => {
        calls.push([command, args]);
        return command === "prediction_get" ? answer : Promise.resolve(null);
      },
      changed: () => {},
    });
    return { prediction, calls };
  }

  test("asked once per run after 1500 ms of holding conditions, released once its answer came", async () => {
    const { prediction, calls } = controller();
    prediction.update("t1", "r1");
    await vi.advanceTimersByTimeAsync(1499);
    expect(calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toEqual([["prediction_get", { thread: "t1", run: "r1" }], ["prediction_cancel", { run: "r1" }]]);
    expect(prediction.text()).toBe("下一步");
    prediction.update("t1", null);
    expect(prediction.text()).toBeNull();
    prediction.update("t1", "r1");
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toHaveLength(2);
    expect(prediction.text()).toBe("下一步");
  });

  test("conditions that stop before 1500 ms invoke nothing; stopping while asked releases the request", async () => {
    const { prediction, calls } = controller(new Promise(() => {}));
    prediction.update("t1", "r1");
    await vi.advanceTimersByTimeAsync(1000);
    prediction.update("t1", null);
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toEqual([]);
    prediction.update("t1", "r2");
    await vi.advanceTimersByTimeAsync(1500);
    prediction.update("t1", null);
    expect(calls.map(([command]) => command)).toEqual(["prediction_get", "prediction_cancel"]);
    prediction.dispose();
    expect(calls).toHaveLength(2);
  });
});
