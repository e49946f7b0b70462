// A desktop of reading commands over an in-memory thread, for the reading
// model's tests: every call is recorded, answers can be held or rewritten.

import type { ReadingChunk, ReadingOutline, ReadingPage, ReadingRequest } from "../../../src/reading/records";

export interface FixtureRun {
  id: string;
  version: number;
  user: string;
  reply: string;
  items?: { id: string; revision: number; content: string }[];
}

export const run = (index: number, size = 10): FixtureRun => ({
  id: `r${index}`, version: 1, user: `问题 ${index}`, reply: `回答 ${index} `.padEnd(size, "长"),
});

export function readingDesktop(runs: FixtureRun[], options: { revision?: number; pageRuns?: number } = {}) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const world = { runs, revision: options.revision ?? 1, pageRuns: options.pageRuns ?? 20 };
  let hold: Promise<void> | null = null;
  const rewrite: { outline?: (answer: ReadingOutline) => ReadingOutline; page?: (answer: ReadingPage) => ReadingPage } = {};

  const chunkOf = (entry: FixtureRun): ReadingChunk => {
    const items = (entry.items ?? []).map((item, sequence) => ({
      id: item.id, run_id: entry.id, sequence: sequence + 1, kind: "message", phase: "final_answer", content: item.content,
      status: "completed", tool_call_id: null, revision: item.revision,
    }));
    return {
      run: { id: entry.id, thread_id: "t1", client_request_id: `c-${entry.id}`, status: "succeeded", profile: null, prompt: entry.user,
        created_at: 1, finished_at: 2, content_schema: 1, error: null },
      version: entry.version,
      messages: [
        { id: `${entry.id}-u`, run_id: entry.id, role: "user", content: entry.user, partial: false },
        { id: `${entry.id}-a`, run_id: entry.id, role: "assistant", content: entry.reply, partial: false },
      ],
      items, item_order: items.map((item) => item.id), tools: [], process_deferred: false, tools_deferred: false,
    };
  };

  const call = async <T,>(command: string, args: Record<string, unknown>): Promise<T> => {
    calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
    if (hold) await hold;
    if (command === "reading_outline") {
      const known = new Map((args.known as { id: string; version: number }[]).map((entry) => [entry.id, entry.version]));
      const answer: ReadingOutline = {
        state: { revision: world.revision, thread: { id: "t1", workspace_id: "w1", title: "线程", archived: false, updated_at: 1, topic_id: null },
          runs: [], items: [], tools: [], followups: [], goals: [], goal_sources: [], origin: null },
        entries: world.runs.filter((entry) => known.get(entry.id) !== entry.version).map((entry) => ({
          id: entry.id, version: entry.version, messages: [
            { id: `${entry.id}-u`, run_id: entry.id, role: "user", preview: entry.user, bytes: 1 },
            { id: `${entry.id}-a`, run_id: entry.id, role: "assistant", preview: entry.reply.slice(0, 180), bytes: 1 },
          ],
        })),
        order: world.runs.map((entry) => entry.id),
      };
      return (rewrite.outline ? rewrite.outline(answer) : answer) as T;
    }
    if (command === "reading_page") {
      const requests = args.requests as ReadingRequest[];
      const chunks: ReadingChunk[] = [];
      const remaining: string[] = [];
      for (const request of requests) {
        const entry = world.runs.find((candidate) => candidate.id === request.id);
        if (!entry) throw "目标轮次已不存在，请刷新对话";
        if (request.version === entry.version) continue;
        if (chunks.length >= world.pageRuns) remaining.push(entry.id);
        else chunks.push(chunkOf(entry));
      }
      const answer = { chunks, remaining, revision: world.revision };
      return (rewrite.page ? rewrite.page(answer) : answer) as T;
    }
    throw `unexpected ${command}`;
  };

  return {
    call, calls, world, rewrite,
    holdNext() {
      let release!: () => void;
      hold = new Promise<void>((resolve) => (release = resolve));
      return () => {
        hold = null;
        release();
      };
    },
    count: (command: string) => calls.filter((entry) => entry.command === command).length,
  };
}
