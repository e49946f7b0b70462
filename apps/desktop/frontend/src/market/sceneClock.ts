// The clock of the preparation screen's demonstrations: it advances with the
// display's animation frames by the real time between them, only while the
// page is visible (the gap across a hidden page is dropped, so a restored
// window resumes where it stopped), and moves to the next scene when the
// current one has run its length. The excess of the last frame is carried
// into the next scene, so scene changes keep to their times.

export const SCENES = [
  { key: "research", duration: 7000 },
  { key: "strategy", duration: 16200 },
  { key: "goal", duration: 14500 },
  { key: "theme", duration: 15500 },
] as const;

export type SceneKey = (typeof SCENES)[number]["key"];

export interface SceneTime {
  index: number;
  key: SceneKey;
  t: number;
}

// Where the loop stands after `elapsed` ms of scene time from its start.
export function sceneAt(elapsed: number): SceneTime {
  const loop = SCENES.reduce((sum, scene) => sum + scene.duration, 0);
  let t = ((elapsed % loop) + loop) % loop;
  for (let index = 0; index < SCENES.length; index += 1) {
    if (t < SCENES[index].duration) return { index, key: SCENES[index].key, t };
    t -= SCENES[index].duration;
  }
  return { index: 0, key: SCENES[0].key, t: 0 };
}

export interface FrameSource {
  request(callback: (time: number) => void): number;
  cancel(handle: number): void;
  hidden(): boolean;
  onVisibility(listener: () => void): () => void;
}

const windowFrames: FrameSource = {
  request: (callback) => requestAnimationFrame(callback),
  cancel: (handle) => cancelAnimationFrame(handle),
  hidden: () => document.visibilityState === "hidden",
  onVisibility(listener) {
    document.addEventListener("visibilitychange", listener);
    return () => document.removeEventListener("visibilitychange", listener);
  },
};

export function createSceneClock(frames: FrameSource = windowFrames) {
  let elapsed = 0;
  let last: number | null = null;
  let handle: number | null = null;
  let value: SceneTime = sceneAt(0);
  const subscribers = new Set<() => void>();
  const tick = (time: number) => {
    handle = frames.request(tick);
    if (frames.hidden()) {
      last = null;
      return;
    }
    if (last !== null && time > last) {
      elapsed += time - last;
      value = sceneAt(elapsed);
      subscribers.forEach((subscriber) => subscriber());
    }
    last = time;
  };
  let stopVisibility: (() => void) | null = null;
  return {
    get: () => value,
    subscribe(subscriber: () => void) {
      subscribers.add(subscriber);
      return () => subscribers.delete(subscriber);
    },
    start() {
      if (handle !== null) return;
      stopVisibility = frames.onVisibility(() => {
        last = null;
      });
      handle = frames.request(tick);
    },
    stop() {
      if (handle !== null) frames.cancel(handle);
      handle = null;
      last = null;
      stopVisibility?.();
      stopVisibility = null;
    },
  };
}

// ---- what the scenes compute from their time -----------------------------

export const clamp01 = (value: number) => Math.min(1, Math.max(0, value));
export const progress = (t: number, from: number, to: number) => (to <= from ? (t >= to ? 1 : 0) : clamp01((t - from) / (to - from)));
export const smoothstep = (s: number) => s * s * (3 - 2 * s);

// The first floor(n·p) characters of `text`, p the elapsed fraction of the
// typing interval.
export function typed(text: string, t: number, from: number, to: number): string {
  const characters = Array.from(text);
  return characters.slice(0, Math.floor(characters.length * progress(t, from, to))).join("");
}

// A pointer path through key points (time, left, top), eased with
// smoothstep between neighbours.
export function alongPath(points: readonly (readonly [number, number, number])[], t: number): [number, number] {
  if (t <= points[0][0]) return [points[0][1], points[0][2]];
  for (let index = 1; index < points.length; index += 1) {
    const [to, x, y] = points[index];
    const [from, x0, y0] = points[index - 1];
    if (t <= to) {
      const s = smoothstep(progress(t, from, to));
      return [x0 + (x - x0) * s, y0 + (y - y0) * s];
    }
  }
  const end = points[points.length - 1];
  return [end[1], end[2]];
}

// The goal scene's pointer: three moves, each over its own interval.
export function goalPointer(t: number): [number, number] {
  if (t < 1100) {
    const p = progress(t, 0, 650);
    return [96 - 48 * p, 284 - 24 * p];
  }
  if (t < 8250) {
    const p = progress(t, 1100, 1700);
    return [48 + 113 * p, 260 - 102 * p];
  }
  const p = progress(t, 8250, 8850);
  return [490 - 24 * p, 282 - 22 * p];
}

// The theme scene's own time: the clock up to 2300, held there for 2000 ms,
// then the clock less 2000.
export const themeTime = (t: number) => (t <= 2300 ? t : t < 4300 ? 2300 : t - 2000);
export const themeDark = (u: number) => u >= 7250 && u < 10050;

export const THEME_POINTER: readonly (readonly [number, number, number])[] = [
  [0, 185, 286], [1500, 110, 265], [2300, 110, 265], [2850, 115, 177], [3600, 115, 177], [4250, 90, 145], [5050, 80, 145],
  [5700, 80, 145], [7050, 440, 154], [9400, 440, 154], [9850, 320, 154], [13500, 320, 154],
];
