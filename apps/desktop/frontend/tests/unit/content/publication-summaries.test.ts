// The tooltip summaries of publication tokens: one read per reference while
// it is kept, a failure read again, and no more references kept than the
// limit (the least recently asked for drop out first).

import { expect, test, vi } from "vitest";

const desktop = vi.hoisted(() => ({ reads: [] as string[], failing: new Set<string>() }));
vi.mock("../../../src/common/commands", async (original) => ({
  ...(await original<typeof import("../../../src/common/commands")>()),
  call: async (command: string, args: { reference: { id: string } }) => {
    if (command !== "studio_publication") return null;
    desktop.reads.push(args.reference.id);
    if (desktop.failing.has(args.reference.id)) throw new Error("研究服务繁忙");
    return { item: { summary: `摘要 ${args.reference.id}` } };
  },
}));

const { publicationSummary, SUMMARY_CACHE_LIMIT } = await import("../../../src/links/publications");
const study = (id: string) => ({ kind: "study" as const, id, version: 1 });

test("a summary is read once, a failed one again, and the cache keeps the most recently asked for", async () => {
  expect(await publicationSummary(study("a"))).toBe("摘要 a");
  expect(await publicationSummary(study("a"))).toBe("摘要 a");
  expect(desktop.reads).toEqual(["a"]);

  desktop.failing.add("f");
  await expect(publicationSummary(study("f"))).rejects.toThrow("研究服务繁忙");
  desktop.failing.delete("f");
  expect(await publicationSummary(study("f"))).toBe("摘要 f");
  expect(desktop.reads).toEqual(["a", "f", "f"]);

  // "a" asked for again after others keeps its place; the oldest of the
  // rest ("f") drops out once the limit is passed.
  for (let index = 0; index < SUMMARY_CACHE_LIMIT - 2; index += 1) await publicationSummary(study(`n${index}`));
  await publicationSummary(study("a"));
  await publicationSummary(study("last"));
  desktop.reads.length = 0;
  await publicationSummary(study("a"));
  await publicationSummary(study(`n${SUMMARY_CACHE_LIMIT - 3}`));
  expect(desktop.reads).toEqual([]);
  await publicationSummary(study("f"));
  expect(desktop.reads).toEqual(["f"]);
});
