import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, test } from "vitest";
import { draftKeyOfContent, draftKeyOfRequest } from "../../../src/common/conversation";
import { buildRequest } from "../../../src/conversation/submission";
import type { ComposerRequest } from "../../../src/conversation/sendRecords";

const file = JSON.parse(readFileSync(resolve(__dirname, "../../../contract/draft-keys.json"), "utf8")) as {
  vectors: { name: string; request: ComposerRequest; key: string }[];
};

describe("the shared draft-key vectors", () => {
  test.each(file.vectors.map((vector) => [vector.name, vector] as const))("%s", (_name, { request, key }) => {
    expect(draftKeyOfRequest(request)).toBe(key);
    // The request the composer builds from that draft is the vector's, byte for byte.
    const content = { kind: "conversation" as const, thread: request.thread_id ?? "", workspace: request.workspace_id,
      topic: request.topic_id ?? null, draftId: request.draft_id ?? "" };
    expect(draftKeyOfContent(content)).toBe(key);
    const built = buildRequest({
      draftKey: key, prompt: request.prompt, attachments: request.attachments, goal: request.goal === true, threadId: content.thread,
      workspaceId: request.workspace_id, topicId: content.topic, selection: request.selection, followup: null,
    }, request.client_request_id);
    expect(JSON.stringify(built, Object.keys(request).sort())).toBe(JSON.stringify(request, Object.keys(request).sort()));
    expect(Object.keys(built).sort()).toEqual(Object.keys(request).sort());
  });
});
