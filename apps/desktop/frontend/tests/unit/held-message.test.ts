import { describe, expect, test } from "vitest";
import {
  composerFocused, HELD_LIFETIME_MS, HELD_MESSAGE_KEY, holdComposerText, holdMessage, messageHeld, offerComposerText, takeHeldMessage,
} from "../../src/common/heldMessage";

function memoryStorage(initial: Record<string, string> = {}) {
  const values = new Map(Object.entries(initial));
  return {
    values,
    getItem: (key: string) => values.get(key) ?? null,
    setItem: (key: string, value: string) => void values.set(key, value),
    removeItem: (key: string) => void values.delete(key),
  };
}

describe("the message held for the sign-in", () => {
  test("is taken once, with its text as typed", () => {
    const storage = memoryStorage();
    holdMessage("  两行\n问题 ", 1000, storage);
    expect(messageHeld(1000, storage)).toBe(true);
    expect(takeHeldMessage(2000, storage)).toBe("  两行\n问题 ");
    expect(takeHeldMessage(2000, storage)).toBeNull();
  });

  test.each([
    ["an expired one", JSON.stringify({ text: "旧问题", expires: 1000 + HELD_LIFETIME_MS }), 1000 + HELD_LIFETIME_MS],
    ["an unreadable one", "{", 0],
    ["one without a text", JSON.stringify({ text: 3, expires: 10 ** 15 }), 0],
    ["one of blanks", JSON.stringify({ text: " \n", expires: 10 ** 15 }), 0],
  ])("%s is dropped, not placed", (_, raw, now) => {
    const storage = memoryStorage({ [HELD_MESSAGE_KEY]: raw });
    expect(messageHeld(now, storage)).toBe(false);
    expect(takeHeldMessage(now, storage)).toBeNull();
    expect(storage.values.has(HELD_MESSAGE_KEY)).toBe(false);
  });

  test("an empty composer holds nothing", () => {
    const storage = memoryStorage();
    holdMessage("   ", 0, storage);
    expect(storage.values.size).toBe(0);
  });

  test("a sign-in opened by anything keeps the text of the shown composer focused last that holds any", () => {
    const storage = memoryStorage();
    const texts: Record<string, string> = { left: "左边的问题", right: "右边的问题" };
    const withdraw = ["left", "right"].map((key) => offerComposerText(key, () => texts[key]));
    composerFocused("left");
    holdComposerText(0, storage);
    expect(takeHeldMessage(0, storage)).toBe("左边的问题");
    // An emptied composer passes the turn; a hidden one offers nothing.
    texts.left = " ";
    holdComposerText(0, storage);
    expect(takeHeldMessage(0, storage)).toBe("右边的问题");
    withdraw[1]();
    holdComposerText(0, storage);
    expect(takeHeldMessage(0, storage)).toBeNull();
    withdraw[0]();
  });
});
