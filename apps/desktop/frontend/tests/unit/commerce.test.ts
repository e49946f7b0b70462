// The purchase and wallet rules: money and price texts, the top-up amount,
// the order period, the daily chart, the order facts, the checkout key and
// the shared wallet store's reads.

process.env.TZ = "Asia/Shanghai";

import { describe, expect, it } from "vitest";
import { moneyText } from "../../src/wallet/money";
import { axisLabels, barName, chartScale, labelledDays, modelColours, PALETTE, type UsageDay } from "../../src/wallet/chart";
import { createReadStore } from "../../src/wallet/store";
import { pageCount } from "../../src/wallet/UsagePage";
import { amountCents, orderFacts, periodStart, priceText, type Order } from "../../src/commerce/records";
import { createCheckoutKeeper } from "../../src/commerce/checkout";

describe("money and price texts", () => {
  it.each([
    [9999, "< ¥0.01"], [10000, "¥0.01"], [0, "¥0.00"], [1, "< ¥0.01"], [-5000, "-¥0.005000"], [-1, "-¥0.000001"],
    [-10000, "¥-0.01"], [-50000, "¥-0.05"], [123456789, "¥123.46"], [5000 * 10000, "¥50.00"],
  ])("%d micro-yuan reads %s", (micro, text) => expect(moneyText(micro)).toBe(text));

  it.each([[39900, "¥399.00"], [5, "¥0.05"], [null, "暂未定价"], [undefined, "暂未定价"]] as const)("%s cents read %s", (cents, text) =>
    expect(priceText(cents)).toBe(text));
});

describe("the top-up amount", () => {
  it.each([
    ["10", 1000], ["1000.00", 100000], ["20.5", 2050], [" 99.99 ", 9999],
    ["9.99", null], ["10.005", null], ["1000.01", null], ["1e3", null], ["", null], ["-20", null], ["20.", null], ["¥20", null],
  ])("%j gives %s cents", (text, cents) => expect(amountCents(text)).toBe(cents));
});

describe("the order period's start", () => {
  const at = (text: string) => new Date(`${text}T15:30:00`);
  const local = (date: Date | null) => date === null ? null
    : `${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, "0")}-${String(date.getDate()).padStart(2, "0")} ${String(date.getHours()).padStart(2, "0")}:${String(date.getMinutes()).padStart(2, "0")}`;
  it.each([
    ["three_months", "2026-05-31", "2026-02-28 00:00"], ["three_months", "2026-03-15", "2025-12-15 00:00"],
    ["year", "2026-05-31", "2025-05-31 00:00"], ["year", "2024-02-29", "2023-02-28 00:00"], ["all", "2026-05-31", null],
  ] as const)("%s on %s starts %s", (period, today, start) => expect(local(periodStart(period, at(today)))).toBe(start));
});

describe("the daily chart", () => {
  const day = (date: string, ...charges: number[]): UsageDay =>
    ({ date, models: charges.map((charged, index) => ({ model_id: `m${index}`, charged_micro_cny: charged, tokens: 1000 })) });
  it.each([
    [[day("2026-05-01", 150000, 100000), day("2026-05-02", 10)], 400000, ["0.4", "0.2", "0"]],
    [[day("2026-05-01", 0), day("2026-05-02")], 200000, ["0.2", "0.1", "0"]],
    [[day("2026-05-01", 200000)], 200000, ["0.2", "0.1", "0"]],
    [[day("2026-05-01", 200001)], 400000, ["0.4", "0.2", "0"]],
  ])("scale and axis (%#)", (days, scale, labels) => {
    expect(chartScale(days)).toBe(scale);
    expect(axisLabels(chartScale(days))).toEqual(labels);
  });
  it.each([[31, [0, 8, 16, 24, 30]], [1, [0]], [2, [0, 1]], [7, [0, 2, 4, 6]], [30, [0, 8, 16, 24, 29]], [0, []]])(
    "%d days label %j", (count, marked) => expect(labelledDays(count)).toEqual(marked));
  it("names a bar by its day and its total with two to six decimals", () => {
    expect(barName(day("2026-05-03", 1200000, 34567))).toBe("2026-05-03 消费 1.234567 元");
    expect(barName(day("2026-05-04", 100000))).toBe("2026-05-04 消费 0.10 元");
  });
  it("gives eight models the palette once each and the ninth its own colour", () => {
    const models = Array.from({ length: 9 }, (_, index) => ({ id: `model-${index}`, name: `模型 ${index}` }));
    const colours = [...modelColours(models).values()];
    expect(new Set(colours.slice(0, 8))).toEqual(new Set(PALETTE));
    expect(colours[8]).toMatch(/^hsl\(\d+, 40%, 58%\)$/);
    // The first model takes the colour its hash names: "a" hashes to 97.
    expect(modelColours([{ id: "a", name: "a" }]).get("a")).toBe(PALETTE[97 % 8]);
  });
  it.each([[20, 1], [21, 2], [0, 0], [40, 2]])("%d entries make %d pages", (total, pages) => expect(pageCount(total)).toBe(pages));
});

describe("the order facts", () => {
  const order = (fields: Partial<Order>): Order => ({
    id: "o", order_number: "KS1", name: "模型额度", product_id: "model", amount_cents: 2000, original_amount_cents: 2000,
    model_credit_cents: 2000, duration_days: 0, state: "paid", created_at: "2026-06-01T08:00:00Z", paid_at: "2026-06-01T08:30:00Z",
    payment_mode: "mock", subscription_start: null, subscription_end: null, ...fields,
  });
  it("a paid pure credit order has its note and no benefits", () => {
    const facts = orderFacts(order({}));
    expect(facts.note).toBe("额度已到账，永久有效");
    expect(facts.benefits).toEqual([]);
    expect(facts.status).toBeNull();
    expect(facts.meta.map(([label]) => label)).toEqual(["支付方式", "支付时间", "创建时间"]);
    expect(facts.meta[0][1]).toBe("模拟支付");
    expect(orderFacts(order({ state: "pending", paid_at: null })).note).toBe("模型额度永久有效");
  });
  it("a paid subscription lists its benefits, discount and period", () => {
    const facts = orderFacts(order({
      name: "数据订阅", product_id: "basic", amount_cents: 39900, original_amount_cents: 49900, model_credit_cents: 5000, duration_days: 365,
      subscription_start: "2026-06-01T00:00:00+08:00", subscription_end: "2027-06-01T00:00:00+08:00",
    }));
    expect(facts.note).toBeNull();
    expect(facts.benefits).toEqual([
      ["数据订阅", "365 天"], ["赠送模型额度", "¥50.00，永久有效"], ["原价", "¥499.00"], ["优惠", "¥100.00"], ["订阅时段", "2026/6/1 至 2027/6/1"],
    ]);
    expect(facts.status).toBe("权益已开通。");
  });
});

describe("the checkout key", () => {
  it("keeps the request id for the same offer, revision and amount, and draws a new one otherwise or once forgotten", () => {
    let serial = 0;
    const keeper = createCheckoutKeeper(() => `id-${++serial}`);
    const key = { offer: "model-credit", revision: "r1", amount: 2000 };
    expect(keeper.requestId(key)).toBe("id-1");
    expect(keeper.requestId({ ...key })).toBe("id-1");
    expect(keeper.requestId({ ...key, amount: 5000 })).toBe("id-2");
    expect(keeper.requestId({ ...key, amount: 5000, revision: "r2" })).toBe("id-3");
    keeper.forget();
    expect(keeper.requestId({ ...key, amount: 5000, revision: "r2" })).toBe("id-4");
  });
});

describe("the shared wallet store", () => {
  const deferred = () => {
    let resolve!: (value: unknown) => void, reject!: (error: unknown) => void;
    const promise = new Promise<unknown>((ok, fail) => {
      resolve = ok;
      reject = fail;
    });
    return { promise, resolve, reject };
  };
  const setup = () => {
    const reads: ReturnType<typeof deferred>[] = [];
    let forgotten = 0;
    const store = createReadStore<number>({
      read: async (invoke) => (await invoke("commerce_request")) as number,
      call: () => {
        const read = deferred();
        reads.push(read);
        return read.promise;
      },
      target: new EventTarget() as unknown as Window,
      intervalMs: 1e9,
      onForget: () => forgotten++,
    });
    return { store, reads, forgotten: () => forgotten };
  };
  const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

  it("reads once for two subscribers, and refreshes during a read join it", async () => {
    const { store, reads } = setup();
    const stopA = store.subscribe(() => {});
    const stopB = store.subscribe(() => {});
    expect(reads.length).toBe(1);
    const first = store.refresh();
    const second = store.refresh();
    expect(reads.length).toBe(1);
    reads[0].resolve(100);
    expect(await first).toBe(true);
    await tick();
    expect(reads.length).toBe(1);
    expect(await second).toBe(true);
    expect(store.get().value).toBe(100);
    // Once it answered, the next refresh reads again.
    const third = store.refresh();
    expect(reads.length).toBe(2);
    reads[1].resolve(250);
    expect(await third).toBe(true);
    expect(store.get().value).toBe(250);
    stopA();
    stopB();
  });

  it("keeps the last value on a failure, and starts from nothing once the last subscriber left", async () => {
    const { store, reads, forgotten } = setup();
    const stop = store.subscribe(() => {});
    reads[0].resolve(100);
    await tick();
    const failed = store.refresh();
    reads[1].reject({ code: "x", message: "余额服务暂不可用" });
    expect(await failed).toBe(false);
    expect(store.get()).toEqual({ value: 100, error: "余额服务暂不可用" });
    const late = store.refresh();
    stop();
    reads[2].resolve(999);
    await late;
    expect(forgotten()).toBe(1);
    expect(store.get()).toEqual({ value: null, error: "" });
  });
});
