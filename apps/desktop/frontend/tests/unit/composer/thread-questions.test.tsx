import { expect, test } from "vitest";
import { render } from "@testing-library/react";
import { ThreadQuestions } from "../../../src/questions/QuestionPanel";

// Questions of one tool call as the thread shows them where they were asked.
const tools = (name: string, questions: Record<string, unknown>[]) => [{ run_id: "r1", call_id: "c1", name, result: { questions } }];
const captions = (name: string, questions: Record<string, unknown>[], thread: string) => {
  const { container, unmount } = render(<ThreadQuestions thread={thread} tools={tools(name, questions)} run="r1" call="c1" archived={false} />);
  const shown = [...container.querySelectorAll(".thread-question")].map((entry) =>
    [entry.querySelector(".thread-question-title")?.textContent, entry.querySelector("[role=status], [role=alert], button")?.textContent ?? null]);
  unmount();
  return shown;
};

test.each([
  ["a synchronous answer waits for the call's other open question", "request_user_input",
    [{ id: "a", title: "一", status: "pending" }, { id: "b", title: "二", status: "open" }],
    // "二" is the selected question, so it offers no "回答问题".
    [["一", "回答已保存，等待其余问题"], ["二", null]]],
  ["the last answer of a synchronous call is being sent", "request_user_input",
    [{ id: "a", title: "一", status: "pending" }, { id: "b", title: "二", status: "sending" }],
    [["一", "正在发送回答…"], ["二", "正在发送回答…"]]],
  ["an asynchronous answer never waits for the others", "request_user_input_async",
    [{ id: "a", title: "一", status: "pending" }, { id: "b", title: "二", status: "open" }],
    [["一", "正在发送回答…"], ["二", null]]],
  ["an unconfirmed answer", "request_user_input_async",
    [{ id: "a", title: "一", status: "uncertain", error: "连接中断" }],
    [["一", "回答接收未确认，请核对本轮回复。连接中断"]]],
])("%s", (_, name, questions, shown) => {
  expect(captions(name, questions, `t-${name}-${questions.length}-${String(questions[1]?.status)}`)).toEqual(shown);
});
