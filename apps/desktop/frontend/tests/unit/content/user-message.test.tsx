// User messages through the composer's reader: lists with their start,
// plain code, links, skill chips and publication labels.

import { cleanup, render } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { MessageContent } from "../../../src/content/MessageContent";

afterEach(cleanup);

it("draws the composer's subset with tokens", () => {
  const text = [
    "看 [数据](/w/data.csv) 和 [技能](kestrova-skill://invoke?name=plot-chart&path=%2Fs%2Fplot)",
    "",
    "3. 第三",
    "4. 第四",
    "",
    "```",
    "**不是粗体**",
    "```",
    "",
    "[月报](kestrova://artifact/run/0f0e0d0c-0b0a-4908-8706-050403020100/1) `代码` [脚本](javascript:alert(1))",
  ].join("\n");
  const { container } = render(<MessageContent role="user" text={text} context={{ thread: "t1", workspace: "w1" }} />);
  expect(container.querySelector("button.link-element")?.getAttribute("title")).toBe("/w/data.csv");
  expect(container.querySelector(".content-skill")?.textContent).toBe("技能");
  expect(container.querySelector("ol")?.getAttribute("start")).toBe("3");
  expect(container.querySelectorAll("ol li")).toHaveLength(2);
  expect(container.querySelector("pre")?.textContent).toBe("**不是粗体**");
  expect(container.querySelector("strong")).toBeNull();
  expect(container.querySelector(".content-publication")?.textContent).toContain("月报");
  expect(container.querySelector("p code")?.textContent).toBe("代码");
  expect(container.textContent).toContain("脚本");
  expect(container.querySelectorAll("button.link-element")).toHaveLength(1);
});

it("shows local links as text without a conversation", () => {
  const { container } = render(<MessageContent role="assistant" text="[数据](data.csv) [网站](https://example.com)" context={null} />);
  expect([...container.querySelectorAll("button.link-element")].map((button) => button.textContent)).toEqual(["网站"]);
  expect(container.querySelector(".link-text")?.textContent).toBe("数据");
});
