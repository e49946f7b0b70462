import { expect, it, vi } from "vitest";
import { newUuid } from "../../src/common/uuid";

it("is a version 4 UUID from getRandomValues, new every time", () => {
  const spy = vi.spyOn(crypto, "getRandomValues");
  const seen = new Set(Array.from({ length: 64 }, () => newUuid()));
  expect(seen.size).toBe(64);
  for (const id of seen) expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  expect(spy).toHaveBeenCalledTimes(64);
});

it("sets the version and variant bits whatever the random bytes", () => {
  vi.spyOn(crypto, "getRandomValues").mockImplementation((array) => {
    (array as Uint8Array).fill(0xff);
    return array;
  });
  expect(newUuid()).toBe("ffffffff-ffff-4fff-bfff-ffffffffffff");
});
