// Topic changes of the sidebar: new topic, rename, dissolve and assignment,
// one at a time. The desktop takes at most 500 thread ids per call (a new
// topic's threads included), so a larger selection goes out in calls of at
// most 500, in order, stopping at the first failure.

export const TOPIC_BUSY = "正在保存主题，请稍候";
export const TOPIC_BATCH = 500;

export interface TopicDeps {
  call<T>(command: string, args?: Record<string, unknown>): Promise<T>;
  newId(): string;
}

export function createTopicChanges(deps: TopicDeps) {
  let busy = false;
  const subscribers = new Set<() => void>();
  const notify = () => subscribers.forEach((subscriber) => subscriber());

  // Runs one change; a second one while it runs is refused with TOPIC_BUSY.
  async function run<T>(work: () => Promise<T>): Promise<T> {
    if (busy) throw new Error(TOPIC_BUSY);
    busy = true;
    notify();
    try {
      return await work();
    } finally {
      busy = false;
      notify();
    }
  }

  async function moveInBatches(threadIds: string[], topicId: string | null) {
    for (let start = 0; start < threadIds.length; start += TOPIC_BATCH) {
      await deps.call("set_thread_topics", { threadIds: threadIds.slice(start, start + TOPIC_BATCH), topicId });
    }
  }

  return {
    busy: () => busy,
    subscribe(subscriber: () => void) {
      subscribers.add(subscriber);
      return () => subscribers.delete(subscriber);
    },
    // A new topic with the threads it was started for; answers its id. The
    // topic is saved with the first 500, the rest are moved into it after.
    create: (name: string, threadIds: string[]) =>
      run(async () => {
        const id = deps.newId();
        await deps.call("save_topic", { id, name, threadIds: threadIds.slice(0, TOPIC_BATCH) });
        await moveInBatches(threadIds.slice(TOPIC_BATCH), id);
        return id;
      }),
    rename: (id: string, name: string) => run(async () => void (await deps.call("save_topic", { id, name, threadIds: [] }))),
    dissolve: (id: string) => run(async () => void (await deps.call("delete_topic", { id }))),
    // `topicId` null takes the threads out of every topic.
    assign: (threadIds: string[], topicId: string | null) => run(() => moveInBatches(threadIds, topicId)),
  };
}

export type TopicChanges = ReturnType<typeof createTopicChanges>;
