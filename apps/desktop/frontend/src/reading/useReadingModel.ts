// The reading model of a thread screen as a hook: created for the thread,
// refreshed on opening and on every new snapshot revision, disposed with the
// screen.

import { useEffect, useMemo, useSyncExternalStore } from "react";
import { call } from "../common/commands";
import { isFullPosition, readPosition } from "./position";
import { ReadingModel, type Caller } from "./readingModel";

export function useReadingModel(threadId: string, revision: number | null, caller: Caller = call as Caller) {
  const model = useMemo(() => {
    if (threadId === "") return null;
    const position = readPosition(threadId);
    return new ReadingModel(threadId, { call: caller, initialRun: isFullPosition(position) ? position.run : null });
  }, [threadId]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => () => model?.dispose(), [model]);
  useEffect(() => {
    void model?.refresh();
  }, [model, revision]);
  const serial = useSyncExternalStore(model?.subscribe ?? noSubscribe, model?.getSerial ?? zero);
  const conversation = model?.conversation() ?? null;
  return { model, conversation, error: model?.error ?? "", ready: model?.ready ?? false, serial };
}

const noSubscribe = () => () => {};
const zero = () => 0;
