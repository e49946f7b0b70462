// A scripted window for the page's tests: the parent that records what the
// page posts, the host's messages in, and the page's script element with
// its channel and parent origin.

import { act, waitFor } from "@testing-library/react";
import { expect } from "vitest";
import { LIST_KEY, PageRuntime, PROTOCOL, type SummaryItem } from "../src/runtime";
import type { ListState } from "../src/ResearchList";

export const CHANNEL = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
const ORIGIN = "kestrova://app";
export const uuid = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
export const study = (n: number, extra: Partial<SummaryItem> = {}): SummaryItem => ({
  reference: { kind: "study", id: uuid(n), version: "1" }, title: `研究 ${n}`, summary: "", registered_at: "2025-03-01T09:05:00",
  references: [], ...extra,
});

export interface Sent {
  type: string;
  payload: Record<string, unknown>;
}

export function world() {
  const sent: Sent[] = [];
  const listeners: ((event: unknown) => void)[] = [];
  const parent = {
    postMessage: (message: Sent & { protocol: string; channel: string }, origin: string) => {
      expect(origin).toBe(ORIGIN);
      expect(message.protocol).toBe(PROTOCOL);
      sent.push({ type: message.type, payload: message.payload as Record<string, unknown> });
    },
  };
  const script = document.createElement("script");
  script.setAttribute("data-channel", CHANNEL);
  script.setAttribute("data-parent", ORIGIN);
  document.head.append(script);
  let counter = 0;
  const page = {
    document, parent, crypto,
    addEventListener: (type: string, handler: never, capture?: boolean) =>
      type === "message" ? listeners.push(handler) : window.addEventListener(type, handler, capture),
    dispatchEvent: (event: Event) => window.dispatchEvent(event),
  } as unknown as Window;
  const runtime = new PageRuntime(page, () => `request-${++counter}`);
  const host = (type: string, payload: unknown = null, origin = ORIGIN) =>
    act(() => listeners.forEach((listener) => listener({ source: parent, origin, data: { protocol: PROTOCOL, channel: CHANNEL, type, payload } })));
  const queries = () => sent.filter((message) => message.type === "query-publications");
  // Answers the newest listing request.
  const answer = async (result: { items: SummaryItem[]; total: number; page: number }) => {
    await waitFor(() => expect(queries().length).toBeGreaterThan(0));
    const last = queries().at(-1)!;
    host("publication-page", { requestId: last.payload.requestId, result });
  };
  const stored = (): ListState => JSON.parse(sent.filter((message) => message.type === "storage" && message.payload.key === LIST_KEY).at(-1)!.payload.value as string);
  // The page's research requests of one operation, and the host's answer to one.
  const research = (operation: string) =>
    sent.filter((message) => message.type === "research-request" && message.payload.operation === operation);
  const respond = (request: Sent, answer: { result: unknown } | { error: string }) =>
    host("research-response", { requestId: request.payload.requestId, ...answer });
  const of = (type: string) => sent.filter((message) => message.type === type).map((message) => message.payload);
  return { sent, runtime, host, queries, answer, stored, script, research, respond, of };
}

