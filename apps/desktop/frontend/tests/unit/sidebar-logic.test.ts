import { describe, expect, it } from "vitest";
import { conversationMarkdown, fence } from "../../src/thread/markdown";
import { hasMore, shownThreads, sidebarModel } from "../../src/sidebar/groups";
import { createTopicChanges, TOPIC_BUSY } from "../../src/sidebar/topics";
import { cleanSnippet } from "../../src/search/snippet";

const thread = (id: string, topic: string | null, updated: number, extra: Record<string, unknown> = {}) =>
  ({ id, workspace_id: "w1", title: id, archived: false, updated_at: updated, topic_id: topic, ...extra });

describe("groups", () => {
  it("groups visible threads by topic in snapshot order, newest first, with the status slot's order", () => {
    const model = sidebarModel({
      workspaces: [{ id: "w1", archived: false }, { id: "w2", archived: true }],
      topics: [{ id: "b", name: "乙" }, { id: "a", name: "甲" }],
      threads: [
        thread("t1", "a", 1), thread("t2", "a", 3), thread("t3", null, 2), thread("gone", "a", 9, { archived: true }),
        thread("hidden", null, 9, { workspace_id: "w2" }), thread("orphan", "missing", 5),
      ],
      active_runs: [{ thread_id: "t1" }, { thread_id: "t2" }],
      thread_attention: [{ thread_id: "t1", needs_input: true, unread: true }, { thread_id: "t3", unread: true, needs_input: false }],
    });
    expect(model.topics.map((group) => [group.id, group.threads.map((entry) => entry.id)])).toEqual([["b", []], ["a", ["t2", "t1"]]]);
    expect(model.recent.threads.map((entry) => entry.id)).toEqual(["orphan", "t3"]);
    expect(["t1", "t2", "t3", "orphan"].map(model.status)).toEqual(["needs-input", "running", "unread", null]);
  });

  it("shows 5 of a topic's threads and 10 of the recent ones until fully listed", () => {
    const topic = { id: "a", name: "甲", threads: Array.from({ length: 6 }, (_, index) => thread(`t${index}`, "a", index)) };
    const recent = { id: "recent", name: "最近", threads: Array.from({ length: 10 }, (_, index) => thread(`r${index}`, null, index)) };
    expect([shownThreads(topic, false).length, shownThreads(topic, true).length, hasMore(topic)]).toEqual([5, 6, true]);
    expect([shownThreads(recent, false).length, hasMore(recent)]).toEqual([10, false]);
  });
});

describe("topic changes", () => {
  it("moves 700 threads in two calls in order and stops at the first failure", async () => {
    const calls: unknown[] = [];
    let fail = false;
    const changes = createTopicChanges({
      newId: () => "id",
      call: async (command, args) => {
        calls.push([command, (args as { threadIds: string[] }).threadIds.length, (args as { threadIds: string[] }).threadIds[0]]);
        if (fail) throw new Error("失败");
        return null as never;
      },
    });
    const ids = Array.from({ length: 700 }, (_, index) => `t${index}`);
    await changes.assign(ids, "a");
    expect(calls).toEqual([["set_thread_topics", 500, "t0"], ["set_thread_topics", 200, "t500"]]);
    calls.length = 0;
    fail = true;
    await expect(changes.assign(ids, null)).rejects.toThrow("失败");
    expect(calls).toHaveLength(1);
  });

  it("creates a topic for 1,200 threads with its first 500, then moves the rest in calls of 500", async () => {
    const calls: unknown[] = [];
    const changes = createTopicChanges({
      newId: () => "new-topic",
      call: async (command, args) => {
        const { threadIds, topicId, name } = args as { threadIds: string[]; topicId?: string; name?: string };
        calls.push([command, name ?? topicId, threadIds.length, threadIds[0]]);
        return null as never;
      },
    });
    const ids = Array.from({ length: 1200 }, (_, index) => `t${index}`);
    expect(await changes.create("套利", ids)).toBe("new-topic");
    expect(calls).toEqual([
      ["save_topic", "套利", 500, "t0"],
      ["set_thread_topics", "new-topic", 500, "t500"],
      ["set_thread_topics", "new-topic", 200, "t1000"],
    ]);
    calls.length = 0;
    await changes.create("空", []);
    expect(calls).toEqual([["save_topic", "空", 0, undefined]]);
  });

  it("refuses a second change while one is saving", async () => {
    let release: () => void = () => {};
    const changes = createTopicChanges({ newId: () => "id", call: () => new Promise((resolve) => (release = () => resolve(null as never))) });
    const first = changes.rename("a", "名");
    await expect(changes.dissolve("a")).rejects.toThrow(TOPIC_BUSY);
    release();
    await first;
    expect(changes.busy()).toBe(false);
  });
});

describe("snippets", () => {
  it.each([
    ["看 ![图](a.png) 这里", "看 这里"],
    ["见 [报告](docs/r.md#L2) 末尾", "见 报告 末尾"],
    ["<b>粗</b>体 <br/>换行", "粗 体 换行"],
    ["# 标题 *强调* `代码` > 引用 | 表格", "标题 强调 代码 引用 表格"],
    ["多   个\n\t空白", "多 个 空白"],
  ])("%j → %j", (raw, clean) => {
    expect(cleanSnippet(raw)).toBe(clean);
  });
});

describe("copy as Markdown", () => {
  it("fences with one backtick more than the longest run, at least three", () => {
    expect(fence("a")).toBe("```\na\n```");
    expect(fence("x ```` y")).toBe("`````\nx ```` y\n`````");
  });

  it("writes a two-run conversation with inputs, steering, a summary, tool calls and a failed run", () => {
    const conversation = {
      thread: { id: "th", title: "动量\n研究" },
      runs: [
        { id: "run-1", prompt: "计算动量", status: "succeeded", error: null },
        { id: "run-2", prompt: "再试一次", status: "failed", error: "模型连接中断" },
      ],
      messages: [
        { id: "m1", run_id: "run-1", role: "user", content: "计算动量" },
        { id: "m2", run_id: "run-1", role: "assistant", content: "完成" },
        { id: "m3", run_id: "run-2", role: "assistant", content: "部分回复" },
      ],
      items: [
        { id: "i3", run_id: "run-1", sequence: 3, kind: "user", content: "只看 2024 年", tool_call_id: null },
        { id: "i1", run_id: "run-1", sequence: 1, kind: "summary", content: "先读数据", tool_call_id: null },
        { id: "i2", run_id: "run-1", sequence: 2, kind: "tool", content: "", tool_call_id: "c1" },
        { id: "i4", run_id: "run-1", sequence: 4, kind: "message", content: "动量为 0.3", tool_call_id: null },
        { id: "i5", run_id: "run-1", sequence: 5, kind: "tool", content: "未知调用", tool_call_id: "c9" },
      ],
      tools: [
        { run_id: "run-1", call_id: "c1", name: "commandExecution", arguments: { command: "python m.py" },
          result: { output: "````" }, error: null, status: "completed" },
        { run_id: "run-2", call_id: "c2", name: "web_search", arguments: { query: "动量" }, result: null, error: { message: "超时" },
          status: "failed" },
      ],
    };
    const extras = new Map([
      ["run-1", {
        inputs: [
          { id: "a1", name: "片段", kind: "selection", mime: "text/plain", size: 3, selection: { quote: "收益率" } },
          { id: "a2", name: "prices", kind: "reference", mime: "", size: 0,
            reference: { source: { id: "s1", kind: "directory", location: "/data" }, path: "", kind: "directory" } },
          { id: "a3", name: "note.txt", kind: "file", mime: "text/plain", size: 12 },
        ],
        sourceReads: [{ source: "s1", path: "p.csv", version: "v3", sha256: "abc" },
          { source: "s7", path: "q.csv", version: "v1", sha256: "def" }],
      }],
      ["run-2", { inputs: [], sourceReads: [] }],
    ]);
    expect(conversationMarkdown(conversation, extras)).toBe([
      "# 动量 研究",
      "## 用户", "计算动量",
      "选文引用：\n```\n收益率\n```",
      "引用资料：prices（/data / 整个目录）",
      "附件：note.txt（file，12 字节）",
      "## 助手",
      "公开摘要：\n\n先读数据",
      "操作：已运行 python m.py",
      "```json\n{\n  \"command\": \"python m.py\"\n}\n```",
      "`````json\n{\n  \"output\": \"````\"\n}\n`````",
      "```json\nnull\n```",
      "## 用户（引导）", "只看 2024 年", "## 助手",
      "动量为 0.3",
      "未知调用",
      "已读取资料：/data / p.csv\n版本：v3\nSHA-256：abc",
      "已读取资料：s7 / q.csv\n版本：v1\nSHA-256：def",
      "## 用户", "再试一次", "## 助手",
      "部分回复",
      "操作：失败 网页",
      "```json\n{\n  \"query\": \"动量\"\n}\n```",
      "```json\nnull\n```",
      "```json\n{\n  \"message\": \"超时\"\n}\n```",
      "执行状态：执行失败\n模型连接中断",
    ].join("\n\n") + "\n");
  });
});
