// What the update stores share: their subscribers; the serial read (one read
// at a time: a poll during a read is skipped, a read asked for after a
// command runs once the running one ends); and the polling of the views that
// show a store (the first view starts it, the last ends it), with a
// generation that the last view's leaving advances, so that a read begun
// before it can be dropped.

export function createSubscribers() {
  const subscribers = new Set<() => void>();
  return {
    publish: () => subscribers.forEach((subscriber) => subscriber()),
    subscribe(subscriber: () => void): () => void {
      subscribers.add(subscriber);
      return () => {
        subscribers.delete(subscriber);
      };
    },
  };
}

// `read` runs only while `allowed` holds; `run(true)` (after a command)
// queues one more read behind a running one, `run()` is skipped then.
export function createSerialRead(read: () => Promise<void>, allowed: () => boolean = () => true) {
  let reading = false;
  let again = false;
  const run = async (after = false): Promise<void> => {
    if (!allowed()) return;
    if (reading) {
      if (after) again = true;
      return;
    }
    reading = true;
    try {
      await read();
    } finally {
      reading = false;
    }
    if (again) {
      again = false;
      await run();
    }
  };
  return {
    run,
    // The queued read is not wanted any more.
    drop() {
      again = false;
    },
  };
}

export interface PollingOptions {
  // One read; `current()` turns false when the last view left after it began.
  read: (current: () => boolean) => Promise<void>;
  allowed?: () => boolean;
  // Starts the polling for the first view; answers how to stop it (null: not started).
  start: () => (() => void) | null;
  // Sets the state back when the last view leaves; with it, a read queued
  // then is dropped too.
  reset?: () => void;
}

export function createPolling({ read, allowed, start, reset }: PollingOptions) {
  let views = 0;
  let generation = 0;
  let stop: (() => void) | null = null;
  const serial = createSerialRead(async () => {
    const own = generation;
    await read(() => own === generation);
  }, allowed);
  return {
    run: serial.run,
    views: () => views,
    // A view that shows the store; the answered function ends it.
    retain(): () => void {
      views += 1;
      if (views === 1) stop = start();
      let ended = false;
      return () => {
        if (ended) return;
        ended = true;
        views -= 1;
        if (views > 0) return;
        stop?.();
        stop = null;
        generation += 1;
        if (reset) {
          serial.drop();
          reset();
        }
      };
    },
  };
}
