import { expect, test, vi } from "vitest";

// The desktop's answers: input_stage waits until `release` is called.
const desktop = vi.hoisted(() => ({ release: null as (() => void) | null }));
vi.mock("../../../src/common/commands", async (original) => ({
  ...(await original<typeof import("../../../src/common/commands")>()),
  requireSignIn: () => true,
  call: (command: string) => command === "input_stage"
    ? new Promise((resolve) => (desktop.release = () => resolve({ id: "img-1", name: "p.png", kind: "image", size: 4, unavailable: null })))
    : Promise.resolve([]),
}));

const { inputs, receivingDraft, LAST_EDITED_KEY } = await import("../../../src/attachments");
const { profileSessionStorage } = await import("../../../src/common/commands");
const { draftStatus, workspace } = await import("../../../src/workspace");

const conversation = (thread: string) => ({ kind: "conversation" as const, thread, workspace: "w1", topic: null });

test("the receiving draft: the last edited draft unless it is locked or its thread archived; then the focused pane's tab", () => {
  workspace.setSnapshot({ workspaces: [{ id: "w1", is_default: true }], threads: [
    { id: "t-arch", workspace_id: "w1", title: "旧", archived: true }, { id: "t2", workspace_id: "w1", title: "新", archived: false },
    { id: "t3", workspace_id: "w1", title: "另", archived: false },
  ] });
  // The archived thread's tab is still in the layout.
  workspace.apply(() => ({
    version: 1, split: true, ratio: 50, focus: 1, selected: ["t-arch", "t3"],
    tabs: [{ id: "t-arch", pane: 0, content: conversation("t-arch") }, { id: "t2", pane: 0, content: conversation("t2") }, { id: "t3", pane: 1, content: conversation("t3") }],
  }));
  profileSessionStorage.setItem(LAST_EDITED_KEY, "t2");
  expect(receivingDraft(0)).toBe("t2");
  inputs.lock("t2", true);
  expect(receivingDraft(0)).toBe("t3");
  profileSessionStorage.setItem(LAST_EDITED_KEY, "t-arch");
  inputs.lock("t2", false);
  workspace.apply((layout) => ({ ...layout, focus: 0, selected: ["t-arch", "t3"] }));
  // Neither the archived last edited draft nor the focused pane's archived tab: the other pane's.
  expect(receivingDraft(0)).toBe("t3");
  inputs.lock("t3", true);
  // Nothing free: a new conversation in the default workspace.
  const key = receivingDraft(0);
  expect(key.startsWith("new:w1:draft:")).toBe(true);
  expect(workspace.get().desktop.contentLayout.selected[0]).toBe(key);
});

test("what the tab layout asks before closing a draft: unknown inputs are busy, an image still processing is staged and busy, a sending draft is held", async () => {
  expect(draftStatus("never-opened")).toEqual({ held: false, staged: false, busy: true });
  await inputs.open("d-img");
  expect(draftStatus("d-img")).toEqual({ held: false, staged: false, busy: false });
  const staging = inputs.addLocal("d-img", "p.png", "image", new Blob([new Uint8Array(4)]));
  expect(draftStatus("d-img")).toEqual({ held: false, staged: true, busy: true });
  await vi.waitFor(() => expect(desktop.release).not.toBeNull());
  expect(draftStatus("d-img")).toEqual({ held: false, staged: true, busy: true });
  desktop.release!();
  await staging;
  expect(draftStatus("d-img")).toEqual({ held: false, staged: true, busy: false });
  inputs.lock("d-img", true);
  expect(draftStatus("d-img").held).toBe(true);
});

test("a publication goes in at the cursor of an open composer, else onto a new line of the draft text; a locked draft passes it on to a new conversation", async () => {
  const { insertPublication, registerPublicationInserter } = await import("../../../src/attachments");
  const token = { kind: "publication" as const, reference: { kind: "study" as const, id: "6f1d9c2e-4b7a-4e35-9a61-0c8d2f4b7e10", version: 1 }, title: "动量研究" };
  const link = "[动量研究](kestrova://artifact/study/6f1d9c2e-4b7a-4e35-9a61-0c8d2f4b7e10/1) ";
  workspace.apply(() => ({
    version: 1, split: false, ratio: 50, focus: 0, selected: ["t2", null], tabs: [{ id: "t2", pane: 0, content: conversation("t2") }],
  }));
  profileSessionStorage.setItem(LAST_EDITED_KEY, "");
  workspace.setDraft("t2", "");
  insertPublication(token, 1);
  expect(workspace.draftText("t2")).toBe(link);
  insertPublication(token, 1);
  expect(workspace.draftText("t2")).toBe(`${link}\n${link}`);
  expect(profileSessionStorage.getItem(LAST_EDITED_KEY)).toBe("t2");

  const taken: unknown[] = [];
  let sending = false;
  const end = registerPublicationInserter("t2", (given) => !sending && taken.push(given) > 0);
  insertPublication(token, 1);
  expect(taken).toEqual([token]);
  expect(workspace.draftText("t2")).toBe(`${link}\n${link}`);
  // A composer that sends leaves it to the draft text.
  sending = true;
  insertPublication(token, 1);
  expect(workspace.draftText("t2")).toBe(`${link}\n${link}\n${link}`);
  end();

  inputs.lock("t2", true);
  profileSessionStorage.setItem(LAST_EDITED_KEY, "t2");
  // The locked draft is not chosen: a new conversation receives it.
  insertPublication(token, 1);
  const after = workspace.get().desktop.contentLayout;
  const opened = after.selected[after.focus]!;
  expect(opened.startsWith("new:")).toBe(true);
  expect(workspace.draftText(opened)).toBe(link);
  inputs.lock("t2", false);
});

test("the receiving draft passes over an archived workspace's drafts, a new conversation's as well as a thread's", () => {
  workspace.setSnapshot({ workspaces: [{ id: "w1", is_default: true }, { id: "w-old", archived: true }], threads: [
    { id: "t-old", workspace_id: "w-old", title: "旧空间", archived: false }, { id: "t5", workspace_id: "w1", title: "现", archived: false },
  ] });
  const fresh = { kind: "conversation" as const, thread: "", workspace: "w-old", topic: null, draftId: "d-old" };
  const inOld = { kind: "conversation" as const, thread: "t-old", workspace: "w-old", topic: null };
  workspace.apply(() => ({
    version: 1, split: true, ratio: 50, focus: 0, selected: ["new:w-old:draft:d-old", "t-old"],
    tabs: [{ id: "new:w-old:draft:d-old", pane: 0, content: fresh }, { id: "t5", pane: 0, content: conversation("t5") },
      { id: "t-old", pane: 1, content: inOld }],
  }));
  // The last edited draft, the focused pane's tab and the other pane's are all in the archived workspace.
  for (const last of ["new:w-old:draft:d-old", "t-old"]) {
    profileSessionStorage.setItem(LAST_EDITED_KEY, last);
    const key = receivingDraft(0);
    expect(key.startsWith("new:w1:draft:")).toBe(true);
    workspace.apply((layout) => ({ ...layout, focus: 0, selected: ["new:w-old:draft:d-old", "t-old"] }));
  }
  // A live workspace's draft is still chosen over them.
  profileSessionStorage.setItem(LAST_EDITED_KEY, "t5");
  expect(receivingDraft(0)).toBe("t5");
});
