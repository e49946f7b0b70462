import { describe, expect, test, vi } from "vitest";
import { CLIPBOARD_CARD, InputStore, PASTED_IMAGE, LIST_FAILED, LOCKED_DRAFT, PROFILE_CHANGED, SIZE_LIMIT, TOO_LARGE, type Attachment } from "../../../src/attachments/store";
import { chipLabel, locatorLabel, referenceLocation, sourceLabel } from "../../../src/attachments/labels";

const attachment = (id: string, extra: Partial<Attachment> = {}): Attachment => ({ id, name: id, kind: "file", size: 10, unavailable: null, ...extra });

// A store over scripted commands; `open` counts the commands running at once.
function setup(answer: (command: string, args: Record<string, unknown>) => unknown = () => null) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  let running = 0;
  let most = 0;
  let scope = "acct-1";
  let serial = 0;
  let signIns = 0;
  const store = new InputStore({
    call: async <T,>(command: string, args: Record<string, unknown>) => {
      calls.push({ command, args });
      running += 1;
      most = Math.max(most, running);
      await new Promise((resolve) => setTimeout(resolve, 1));
      running -= 1;
      const value = answer(command, args);
      if (value instanceof Error) throw value.message;
      return value as T;
    },
    errorText: (error) => String(error),
    scope: () => scope,
    signIn: () => {
      signIns += 1;
      return scope !== "guest";
    },
    newId: () => `n${serial++}`,
  });
  return { store, calls, most: () => most, switchScope: (next: string) => (scope = next), signIns: () => signIns };
}

const staged = (command: string, args: Record<string, unknown>) =>
  command === "input_stage" ? attachment(`a-${String(args.name)}`, { name: String(args.name), kind: args.kind as Attachment["kind"] }) : [];

const clipboard = (text: string) => {
  const data = new DataTransfer();
  data.setData("text/plain", text);
  return data;
};

describe("pasting and staging", () => {
  test("4,800 code points go to the editor; 4,801 become a text card named by the first line", async () => {
    const { store, calls } = setup(staged);
    const long = `\n  第一行标题  \n${"字".repeat(4800)}`;
    expect(store.paste("d", clipboard("字".repeat(4800)))).toBe(false);
    expect(store.paste("d", clipboard("😀".repeat(4801)))).toBe(true);
    expect(store.paste("d", clipboard(long))).toBe(true);
    await vi.waitFor(() => expect(store.draft("d").cards.every((card) => card.phase === "ready")).toBe(true), { timeout: 10000 });
    const names = store.draft("d").cards.map((card) => card.name);
    expect(names).toEqual(["😀".repeat(80), "第一行标题"]);
    const encoded = calls.find((call) => call.args.name === "第一行标题")!.args.encoded as string;
    expect(new TextDecoder().decode(Uint8Array.from(atob(encoded), (c) => c.charCodeAt(0)))).toBe(long);
    expect(store.draft("d").cards.every((card) => card.phase === "ready" && card.kind === "text")).toBe(true);
  });

  test("a 20 MiB image is staged, one byte more fails on its card; staging requests never overlap; \"重试\" stages again", { timeout: 60000 }, async () => {
    let fail = true;
    const { store, calls, most } = setup((command, args) => {
      if (command === "input_stage" && args.name === "b.png" && fail) return new Error("磁盘已满");
      return staged(command, args);
    });
    await Promise.all([
      store.addLocal("d", "ok.png", "image", new Blob([new Uint8Array(SIZE_LIMIT)])),
      store.addLocal("d", "big.png", "image", new Blob([new Uint8Array(SIZE_LIMIT + 1)])),
      store.addLocal("d", "b.png", "image", new Blob([new Uint8Array(3)])),
    ]);
    const cards = store.draft("d").cards;
    expect(cards.map((card) => [card.name, card.phase, card.error])).toEqual([
      ["ok.png", "ready", ""], ["big.png", "error", TOO_LARGE], ["b.png", "error", "磁盘已满"],
    ]);
    expect(calls.filter((call) => call.command === "input_stage").map((call) => call.args.name)).toEqual(["ok.png", "b.png"]);
    expect(most()).toBe(1);
    expect(store.blocksSend("d")).toBe(true);
    fail = false;
    await store.retry("d", cards[2].localId);
    expect(store.draft("d").cards[2].phase).toBe("ready");
  });

  test("a draft with an image still processing reports one card and is busy", async () => {
    let release: () => void = () => {};
    const { store } = setup();
    const slow = new InputStore({
      call: <T,>(command: string) => (command === "input_stage" ? new Promise<T>((resolve) => (release = () => resolve(attachment("x") as T))) : Promise.resolve([] as T)),
      errorText: String, scope: () => "s", signIn: () => true, newId: () => "1",
    });
    await slow.open("d");
    const staging = slow.addLocal("d", "p.png", "image", new Blob([new Uint8Array(4)]));
    await new Promise((resolve) => setTimeout(resolve, 5));
    expect(slow.summary("d")).toEqual({ cards: 1, title: "p.png", busy: true });
    release();
    await staging;
    expect(slow.summary("d")?.busy).toBe(false);
    expect(store.summary("never-opened")).toBeNull();
  });

  test("reopening a draft lists its inputs again as ready cards; a failed list blocks sending; the send says what it waits for", async () => {
    let listed: unknown = [attachment("a1"), attachment("a2", { unavailable: "文件已不存在" })];
    const { store } = setup((command) => (command === "input_list" ? listed : null));
    const opening = store.open("d");
    expect([store.blocksSend("d"), store.sendWait("d")]).toEqual([true, "listing"]);
    await opening;
    expect(store.draft("d").cards.map((card) => [card.localId, card.phase, card.error])).toEqual([["a1", "ready", ""], ["a2", "error", "文件已不存在"]]);
    expect(store.sendWait("d")).toBe("card");
    listed = new Error("存储不可用");
    await store.open("e");
    expect(store.draft("e").error).toBe(`${LIST_FAILED}存储不可用`);
    expect(store.blocksSend("e")).toBe(true);
    // The error line may be replaced; the wait still names the list.
    store.setError("e", "");
    expect(store.sendWait("e")).toBe("failed");
    listed = [];
    await store.open("e");
    expect([store.blocksSend("e"), store.sendWait("e")]).toEqual([false, "none"]);
  });

  test("the ids of a send leave out research references whose path is also a reference token", async () => {
    const source = { id: "s1", kind: "directory", location: "/data", name: "数据" };
    const { store } = setup((command) => command === "input_list" ? [
      attachment("f1"), attachment("r1", { reference: { source, path: "/data/a.csv" } }), attachment("r2", { reference: { source, path: "/data/b.csv" } }),
    ] : null);
    await store.open("d");
    expect(store.sendIds("d", ["/data/a.csv"])).toEqual(["f1", "r2"]);
  });
});

describe("the clipboard's files and text cards", () => {
  test("a paste with neither text nor files asks the desktop once per draft at a time; its files become ready cards, a failure an error card", async () => {
    let answer: unknown = [attachment("c1"), attachment("c2")];
    const { store, calls } = setup((command) => (command === "input_clipboard_files" ? answer : null));
    const empty = new DataTransfer();
    expect(store.paste("d", empty)).toBe(true);
    expect(store.paste("d", empty)).toBe(true);
    await vi.waitFor(() => expect(store.draft("d").cards).toHaveLength(2));
    expect(calls.filter((call) => call.command === "input_clipboard_files").map((call) => call.args)).toEqual([{ draft: "d" }]);
    expect(store.draft("d").cards.map((card) => [card.localId, card.phase])).toEqual([["c1", "ready"], ["c2", "ready"]]);
    // The same file again is not shown twice; a failure is a card of its own.
    answer = [attachment("c2")];
    await store.clipboardFiles("d");
    answer = new Error("没有可用的文件");
    await store.clipboardFiles("d");
    expect(store.draft("d").cards.map((card) => [card.name, card.phase, card.error])).toEqual([
      ["c1", "ready", ""], ["c2", "ready", ""], [CLIPBOARD_CARD, "error", "没有可用的文件"],
    ]);
  });

  test.each([
    // Ctrl+V comes before every paste; the desktop refuses the lookup.
    ["Ctrl+V, then a paste of text", [false, "text"], []],
    ["Ctrl+V alone", [false], []],
    ["Ctrl+V, then a paste with neither text nor files", [false, "empty"], [CLIPBOARD_CARD]],
  ] as const)("a failed lookup of the clipboard's files: %s gives the cards %j", async (_, steps, cards) => {
    const { store } = setup((command) => (command === "input_clipboard_files" ? new Error("请先登录 Kestrova。") : null));
    const pending: Promise<void>[] = [];
    for (const step of steps) {
      if (step === false) pending.push(store.clipboardFiles("d", false));
      else expect(store.paste("d", step === "text" ? clipboard("一段文字") : new DataTransfer())).toBe(step !== "text");
    }
    await Promise.all(pending);
    await vi.waitFor(() => expect(store.draft("d").cards.map((card) => card.name)).toEqual(cards));
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(store.draft("d").cards.map((card) => card.name)).toEqual(cards);
  });

  // The guest's text goes into the editor, however long; what would stage
  // files asks for the sign-in instead; nothing reaches the desktop.
  const pasted = (text: string, files: File[] = []) =>
    ({ files, getData: (type: string) => (type === "text/plain" ? text : "") }) as unknown as DataTransfer;
  const picture = () => new File([new Uint8Array(4)], "图.png", { type: "image/png" });
  test.each([
    ["Ctrl+V alone", [false], [], 0],
    ["Ctrl+V, then a paste of text", [false, pasted("一段文字")], [false], 0],
    ["a paste of 4,801 characters", [pasted("字".repeat(4801))], [false], 0],
    ["a paste of an image with text", [pasted("图的说明", [picture()])], [false], 1],
    ["a paste of an image alone", [pasted("", [picture()])], [true], 1],
    ["Ctrl+V, then a paste with neither text nor files", [false, new DataTransfer()], [true], 1],
  ] as const)("the guest: %s", async (_, steps, taken, signIns) => {
    const harness = setup(staged);
    harness.switchScope("guest");
    const answers: boolean[] = [];
    for (const step of steps) {
      if (step === false) await harness.store.clipboardFiles("d", false);
      else answers.push(harness.store.paste("d", step));
    }
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(answers).toEqual(taken);
    expect(harness.signIns()).toBe(signIns);
    expect(harness.calls).toEqual([]);
    expect(harness.store.draft("d").cards).toEqual([]);
  });

  // An image copied as an image: the paste carries neither files nor text, nor
  // does the clipboard offer a file list; the desktop reads its image.
  const IMAGE = [attachment("i1", { name: PASTED_IMAGE, kind: "image", mime: "image/png" })];
  test.each([
    ["Ctrl+V alone", [false], IMAGE, [], []],
    ["Ctrl+V, then a paste of text", [false, "text"], IMAGE, [], []],
    ["Ctrl+V, then a paste with neither text nor files", [false, "empty"], IMAGE, ["input_clipboard_image"], [[PASTED_IMAGE, "image", "ready", ""]]],
    ["a paste with neither text nor files, its image unreadable", ["empty"], new Error("无法读取剪贴板中的图片，请重新复制后粘贴"), ["input_clipboard_image"],
      [[PASTED_IMAGE, "image", "error", "无法读取剪贴板中的图片，请重新复制后粘贴"]]],
  ] as const)("the clipboard's image: %s", async (_, steps, image, asked, cards) => {
    const { store, calls } = setup((command) => (command === "input_clipboard_files" ? [] : command === "input_clipboard_image" ? image : null));
    const pending: Promise<void>[] = [];
    for (const step of steps) {
      if (step === false) pending.push(store.clipboardFiles("d", false));
      else store.paste("d", step === "text" ? clipboard("一段文字") : new DataTransfer());
    }
    await Promise.all(pending);
    await vi.waitFor(() => expect(store.draft("d").cards.map((card) => [card.name, card.kind, card.phase, card.error])).toEqual(cards));
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(calls.filter((call) => call.command === "input_clipboard_image").map((call) => call.command)).toEqual(asked);
    expect(calls.filter((call) => call.command === "input_clipboard_files")).toHaveLength(1);
    expect(store.draft("d").cards).toHaveLength(cards.length);
  });

  test("a file list on the clipboard is pasted without its image being asked for", async () => {
    const { store, calls } = setup((command) => (command === "input_clipboard_files" ? [attachment("f1")] : [attachment("i1", { kind: "image" })]));
    store.paste("d", new DataTransfer());
    await vi.waitFor(() => expect(store.draft("d").cards.map((card) => card.localId)).toEqual(["f1"]));
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(calls.map((call) => call.command)).toEqual(["input_clipboard_files"]);
  });

  test("\"在文本框中显示 ›\" puts the text into the editor once and removes the staged card; a failed read keeps the card", async () => {
    let fail = true;
    const { store, calls } = setup((command) => {
      if (command === "input_list") return [attachment("t1", { kind: "text", name: "长文" })];
      if (command === "input_text") return fail ? new Error("读取失败") : "很长的正文";
      return null;
    });
    await store.open("d");
    const inserted: string[] = [];
    await store.restoreText("d", "t1", (text) => inserted.push(text));
    expect(store.draft("d").cards.map((card) => card.localId)).toEqual(["t1"]);
    expect(store.draft("d").error).toBe("读取失败");
    fail = false;
    await Promise.all([store.restoreText("d", "t1", (text) => inserted.push(text)), store.restoreText("d", "t1", (text) => inserted.push(text))]);
    expect(inserted).toEqual(["很长的正文"]);
    expect(calls.filter((call) => call.command === "input_remove").map((call) => call.args)).toEqual([{ draft: "d", id: "t1" }]);
    expect(store.draft("d").cards).toEqual([]);
  });
});

describe("quoting", () => {
  const selection = { schemaVersion: 1 as const, kind: "text" as const, title: "长".repeat(120), source: "kestrova://conversation/t1", locator: "run/r/item/i", quote: "摘录" };

  test("stages the selection as JSON with the title cut to 100 characters; refuses a locked draft", async () => {
    const { store, calls } = setup((command, args) => command === "input_stage" ? attachment("q1", { kind: "selection", selection: JSON.parse(new TextDecoder().decode(Uint8Array.from(atob(String(args.encoded)), (c) => c.charCodeAt(0)))) }) : null);
    const quoting = store.quote("d", selection);
    expect([store.blocksSend("d"), store.sendWait("d")]).toEqual([true, "staging"]);
    await quoting;
    expect(store.sendWait("d")).toBe("none");
    const call = calls[0];
    expect(call.args).toMatchObject({ draft: "d", kind: "selection", name: "长".repeat(100) });
    expect(store.draft("d").cards[0].attachment?.selection).toEqual(selection);
    store.lock("d", true);
    await expect(store.quote("d", selection)).rejects.toThrow(LOCKED_DRAFT);
  });

  test("a profile change while staging ends with \"账号已切换，请重新添加引用。\" and adds no card", async () => {
    const w = setup((command) => {
      if (command === "input_stage") w.switchScope("acct-2");
      return attachment("q1");
    });
    await expect(w.store.quote("d", selection)).rejects.toThrow(PROFILE_CHANGED);
    expect(w.store.draft("d").cards).toEqual([]);
    expect(w.store.staging("d")).toBe(0);
  });

  test("labels of chips, sources and locators", () => {
    expect(chipLabel("text", 2)).toBe("2 个已选文本片段");
    expect(sourceLabel(selection)).toBe("Agent 回复");
    expect(locatorLabel(selection)).toBe("所选正文");
    const chart = { ...selection, kind: "chart" as const, source: "run:abc@2/report.md", locator: "chart:净值" };
    expect(sourceLabel(chart)).toBe("回测结果文件 · report.md");
    expect(locatorLabel(chart)).toBe("图表 · 净值");
    expect(referenceLocation(attachment("x", { reference: { source: { id: "s", kind: "artifact", location: "", name: "", origin_run_id: "0123456789" }, path: "a.txt" } })))
      .toBe("本会话产物 · 01234567 / a.txt");
  });
});
