import { describe, expect, test } from "vitest";
import {
  answerWithoutQuote, automaticRestores, dismiss, markRestored, questionsOf, readQuestionState, selectedQuestion, withDraft, type QuestionState,
} from "../../../src/questions/questions";
import { followupPreview, followupStateText, goalSeconds } from "../../../src/followups/Followups";

const tool = (questions: Record<string, unknown>[], name = "request_user_input") => ({ run_id: "r1", call_id: "c1", name, result: { questions } });
const empty: QuestionState = { current: null, drafts: {} };

describe("questions", () => {
  test("the selected question: `current` when open, else the first open one not dismissed", () => {
    const questions = questionsOf([tool([{ id: "q1", title: "一", status: "open" }, { id: "q2", title: "二", status: "open" }, { id: "q3", title: "三", status: "pending" }]),
      { name: "shell", result: { questions: [{ id: "x" }] } }]);
    expect(questions.map((question) => [question.id, question.run, question.synchronous])).toEqual([["q1", "r1", true], ["q2", "r1", true], ["q3", "r1", true]]);
    const open = questions.filter((question) => question.status === "open");
    expect(selectedQuestion(open, empty)?.id).toBe("q1");
    expect(selectedQuestion(open, dismiss(empty, "q1"))?.id).toBe("q2");
    expect(selectedQuestion(open, { ...dismiss(empty, "q1"), current: "q1" })?.id).toBe("q1");
    expect(selectedQuestion(open, dismiss(dismiss(empty, "q1"), "q2"))).toBeNull();
  });

  test("automatic restore: paused and cancelled give their answer, expired the quoted question and what was typed, once", () => {
    const questions = questionsOf([tool([
      { id: "p", title: "暂停的", status: "paused", answer: "已答" },
      { id: "e", title: "第一行\n第二行", status: "expired" },
      { id: "n", title: "没写", status: "expired" },
      { id: "c", title: "取消的", status: "cancelled", answer: null },
    ])]);
    const state = withDraft(empty, "e", { option: "方案 B" });
    expect(automaticRestores(questions, state)).toEqual([
      { id: "p", text: "已答" }, { id: "e", text: "> 第一行\n> 第二行\n\n方案 B" },
    ]);
    expect(automaticRestores(questions, markRestored(markRestored(state, "p"), "e"))).toEqual([]);
    expect(answerWithoutQuote("第一行\n第二行", "> 第一行\n> 第二行\n\n方案 B")).toBe("方案 B");
  });

  test("an unreadable stored state counts as empty", () => {
    const storage = { getItem: () => "{not json" };
    expect(readQuestionState(storage, "t")).toEqual(empty);
  });
});

describe("follow-ups and goals", () => {
  test.each([
    [{ status: "sending", mode: "steer" }, "正在引导…"],
    [{ status: "uncertain", mode: "queue" }, "接收未确认"],
    [{ status: "paused", mode: "steer" }, "已暂停"],
    [{ status: "pending", mode: "steer" }, "等待引导"],
    [{ status: "pending", mode: "queue" }, "排队中"],
  ] as const)("%j reads %s", (followup, text) => expect(followupStateText(followup)).toBe(text));

  test("preview and running time", () => {
    expect(followupPreview({ request: { prompt: "", attachments: ["a", "b"] } } as never)).toBe("所附资料 · 2 个附件");
    expect(goalSeconds({ elapsed_ms: 1500, running_since: null }, 10_000)).toBe(1);
    expect(goalSeconds({ elapsed_ms: 1500, running_since: 8_000 }, 10_999)).toBe(4);
    expect(goalSeconds({ elapsed_ms: 0, running_since: 20_000 }, 10_000)).toBe(0);
  });
});
