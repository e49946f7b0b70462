// The page "模型" and the custom model form.

import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, installDesktop, removeDesktop, type Handler } from "./settings-desktop";

beforeEach(() => vi.resetModules());
afterEach(() => {
  cleanup();
  removeDesktop();
});

const DEEPSEEK = {
  id: "deepseek", name: "深度求索", description: "深度求索模型", documentation: "https://docs.example.test/deepseek",
  models: [{ name: "Chat", model: "ds-chat", base_url: "https://api.example.test/v1", image: false, fast: false, efforts: [],
    adapter: { revision: "r7", options: [] } }],
};
const configured = (id: string, catalog: string, extra: Record<string, unknown> = {}) => ({
  id, version: "1", name: `模型 ${id}`, model: `m-${id}`, preset: "custom", protocol: "responses", base_url: "https://x.test/v1", auth: true,
  allow_http: false, efforts: [], default_effort: null, image: false, fast: false, has_key: true, test: null,
  adapter: { catalog, revision: "", options: [], parameters: {}, headers: [] }, ...extra,
});

async function renderModels(handlers: Record<string, Handler>) {
  const desktop = installDesktop({ list_provider_catalog: () => ({ providers: [DEEPSEEK] }), list_models: () => [], cancel_model_test: () => null, ...handlers });
  const { ModelsPage } = await import("../../src/settings/ModelsPage");
  const view = render(<ModelsPage shown />);
  await screen.findByText("深度求索");
  await waitFor(() => expect(desktop.called("list_provider_catalog")).toHaveLength(2));
  return { desktop, rerender: (shown: boolean) => view.rerender(<ModelsPage shown={shown} />) };
}

const openConnect = async () => {
  fireEvent.click(screen.getByRole("button", { name: "连接" }));
  fireEvent.change(await screen.findByLabelText("深度求索 API Key"), { target: { value: "sk-1" } });
};

describe("the model providers", () => {
  it("loads the catalog without, then with refresh, each followed by the model list", async () => {
    const { desktop } = await renderModels({});
    expect(desktop.calls.map((entry) => [entry.command, entry.args.refresh])).toEqual([
      ["list_provider_catalog", false], ["list_models", undefined], ["list_provider_catalog", true], ["list_models", undefined]]);
  });

  it("\"继续\" twice quickly starts one test; one given up before it answered is cancelled and its answer ignored", async () => {
    const first = deferred();
    let started = 0;
    const { desktop } = await renderModels({
      test_provider: () => (++started === 1 ? first.promise : { id: "t2", status: "passed", result: { passed: true } }),
      connect_provider: () => null,
    });
    await openConnect();
    fireEvent.click(screen.getByRole("button", { name: "继续" }));
    fireEvent.click(screen.getByRole("button", { name: "继续" }));
    expect(desktop.called("test_provider")).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "取消验证" }));
    fireEvent.click(screen.getByRole("button", { name: "继续" }));
    await waitFor(() => expect(desktop.called("connect_provider")).toHaveLength(1));
    expect(desktop.called("test_provider")).toHaveLength(2);
    await act(async () => first.resolve({ id: "t1", status: "passed", result: { passed: true } }));
    await waitFor(() => expect(desktop.called("cancel_model_test")).toEqual([{ command: "cancel_model_test", args: { id: "t1" } }]));
    expect(desktop.called("model_test_status")).toHaveLength(0);
    expect(desktop.called("connect_provider")).toEqual([{ command: "connect_provider",
      args: { provider: "deepseek", key: "sk-1", testId: "t2", service: "api", revision: "r7" } }]);
  });

  it.each([[{ passed: false, message: "密钥无效" }, "密钥无效"], [{ passed: false }, "连接验证未通过"]])(
    "a failed result %j shows %s and keeps the key", async (result, text) => {
      const { desktop } = await renderModels({
        test_provider: () => ({ id: "t1", status: "testing" }), model_test_status: () => ({ id: "t1", status: "failed", result }),
      });
      await openConnect();
      fireEvent.click(screen.getByRole("button", { name: "继续" }));
      await screen.findByText(text);
      expect(desktop.called("model_test_status")).toEqual([{ command: "model_test_status", args: { id: "t1" } }]);
      expect((screen.getByLabelText("深度求索 API Key") as HTMLInputElement).value).toBe("sk-1");
      expect(desktop.called("connect_provider")).toHaveLength(0);
    });

  it("a catalog failure shows its text and the configured models are still listed", async () => {
    const desktop = installDesktop({
      list_provider_catalog: () => { throw "目录服务不可用"; },
      list_models: () => [configured("own", ""), configured("environment", "environment")],
    });
    const { ModelsPage } = await import("../../src/settings/ModelsPage");
    render(<ModelsPage shown />);
    await screen.findByText("目录服务不可用");
    await waitFor(() => expect(desktop.called("list_models")).toHaveLength(2));
    expect(screen.getByRole("button", { name: /模型 own/ })).toBeTruthy();
    expect(screen.getByText("启动配置")).toBeTruthy();
    expect((screen.getByRole("button", { name: /模型 environment/ }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("a provider without services has one \"API\" service whose link is its documentation", async () => {
    const { desktop } = await renderModels({ link_open_web: () => null });
    await openConnect();
    const select = screen.getByLabelText("服务类型") as HTMLSelectElement;
    expect([...select.options].map((option) => option.text)).toEqual(["API — https://api.example.test/v1"]);
    expect(select.disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "官网购买" }));
    await waitFor(() => expect(desktop.called("link_open_web")).toEqual([{ command: "link_open_web", args: { url: DEEPSEEK.documentation } }]));
  });

  it("leaving the page cancels a running test", async () => {
    const { desktop, rerender } = await renderModels({ test_provider: () => ({ id: "t1", status: "testing" }),
      model_test_status: () => ({ id: "t1", status: "testing" }) });
    await openConnect();
    fireEvent.click(screen.getByRole("button", { name: "继续" }));
    await screen.findByRole("button", { name: "取消验证" });
    rerender(false);
    await waitFor(() => expect(desktop.called("cancel_model_test")).toEqual([{ command: "cancel_model_test", args: { id: "t1" } }]));
  });

  it("disconnecting a provider with three models shows 3 and the rows go after the reload", async () => {
    let models = [configured("a", "deepseek"), configured("b", "deepseek"), configured("c", "deepseek"), configured("own", "")];
    const { desktop } = await renderModels({ list_models: () => models, disconnect_provider: () => { models = [models[3]]; return null; } });
    await screen.findByText("已配置 · 3 个模型");
    expect(screen.getByText("已添加的连接")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "断开 深度求索" }));
    expect(screen.getByRole("alertdialog").textContent).toContain("此供应商下的 3 个模型配置将从列表移除。");
    fireEvent.click(screen.getByRole("button", { name: "确认断开" }));
    await waitFor(() => expect(screen.queryByText("已配置 · 3 个模型")).toBeNull());
    expect(desktop.called("disconnect_provider")).toEqual([{ command: "disconnect_provider", args: { provider: "deepseek" } }]);
    expect(screen.getByText("深度求索模型")).toBeTruthy();
  });

  it("a disconnection whose key stays stored closes, reloads and leaves its notice until closed", async () => {
    let models = [configured("a", "deepseek")];
    const notice = "连接已断开，但系统钥匙环已锁定，本机凭据尚未清除；解锁钥匙环后，会在下次保存模型、对话结束或启动时自动清除。";
    await renderModels({ list_models: () => models, disconnect_provider: () => { models = []; return { notice }; } });
    await screen.findByText("已配置 · 1 个模型");
    fireEvent.click(screen.getByRole("button", { name: "断开 深度求索" }));
    fireEvent.click(screen.getByRole("button", { name: "确认断开" }));
    await waitFor(() => expect(screen.queryByText("已配置 · 1 个模型")).toBeNull());
    expect(screen.queryByRole("alertdialog")).toBeNull();
    const { operationNotices } = await import("../../src/common/notices");
    expect(operationNotices.list().map(({ kind, text }) => ({ kind, text }))).toEqual([{ kind: "error", text: notice }]);
  });
});

describe("the custom model draft", () => {
  it("Responses → Chat Completions renames the effort path in every option and turns fast off", async () => {
    const { changeProtocol, modeOptions, newConfig, withOptions, readMode } = await import("../../src/settings/modelDraft");
    const start = { ...withOptions(newConfig("custom"), modeOptions("effort", "responses", ["low", "high", "xhigh"])), fast: true };
    expect(start.efforts).toEqual(["low", "high", "xhigh"]);
    const changed = changeProtocol(start, "chat_completions", "effort");
    expect(changed.fast).toBe(false);
    expect(changed.adapter.options.map((option) => option.parameters)).toEqual([
      { reasoning_effort: "low" }, { reasoning_effort: "high" }, { reasoning_effort: "xhigh" }]);
    expect(readMode(changed.adapter.options)).toBe("effort");
    expect(readMode(modeOptions("qwen", "chat_completions"))).toBe("qwen");
    expect(readMode([{ id: "x", label: "深入", parameters: { budget: 8192 } }])).toBe("custom");
  });
  it.each([["8192", 8192], ["true", true], ["deep", "deep"], ['"8192"', "8192"]])("the value %j is stored as %j", async (text, value) => {
    const { parseOptionValue } = await import("../../src/settings/modelDraft");
    expect(parseOptionValue(text)).toStrictEqual(value);
  });
  it("stored efforts without options become effort options; a dropped default goes", async () => {
    const { storedOptions, withOptions, newConfig } = await import("../../src/settings/modelDraft");
    expect(storedOptions({ efforts: ["low", "odd"], protocol: "responses", adapter: { catalog: "", revision: "", options: [], parameters: {}, headers: [] } }))
      .toEqual([{ id: "low", label: "低", parameters: { "reasoning.effort": "low" } }, { id: "odd", label: "odd", parameters: { "reasoning.effort": "odd" } }]);
    const config = { ...newConfig("custom"), efforts: ["low", "high"], default_effort: "high" };
    expect(withOptions(config, [{ id: "low", label: "低" }]).default_effort).toBeNull();
  });
});

async function renderForm(stored: ReturnType<typeof configured> | null, handlers: Record<string, Handler>) {
  const desktop = installDesktop({ cancel_model_test: () => null, ...handlers });
  const { CustomModelForm } = await import("../../src/settings/CustomModelForm");
  const { readConfig } = await import("../../src/settings/modelDraft");
  const onDone = vi.fn();
  const element = (active: boolean) => (
    <CustomModelForm stored={stored ? readConfig(stored) : null} preset="custom" active={active} onDone={onDone} onCancel={() => {}} />
  );
  const view = render(element(true));
  return { desktop, onDone, setActive: (active: boolean) => view.rerender(element(active)) };
}

const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

describe("the custom model form", () => {
  it.each([["plain", {}], ["with efforts but no options", { efforts: ["low", "high"], default_effort: "high" }]])(
    "editing only the name of a stored configuration (%s) saves without a test", async (_, extra) => {
    const { desktop, onDone } = await renderForm(configured("own", "", extra), { save_model: () => null });
    type("配置名称", "新名字");
    fireEvent.click(screen.getByRole("button", { name: "保存配置" }));
    await waitFor(() => expect(onDone).toHaveBeenCalled());
    expect(desktop.called("test_model")).toHaveLength(0);
    expect(desktop.called("save_model")[0].args.draft).toMatchObject({ config: { name: "新名字", id: "own" }, key: null, headers: {}, test_id: null });
  });

  it("\"删除模型\" asks first, shows a failure in the dialog and deletes by id and version", async () => {
    let refuse = true;
    const { desktop, onDone } = await renderForm(configured("own", ""), {
      delete_model: () => { if (refuse) { refuse = false; throw "模型正在使用"; } return null; },
    });
    fireEvent.click(screen.getByRole("button", { name: "删除模型" }));
    const dialog = screen.getByRole("alertdialog", { name: "删除模型" });
    expect(dialog.textContent).toContain("确定删除“模型 own”？");
    fireEvent.click(screen.getByRole("button", { name: "确认删除" }));
    await screen.findByText("模型正在使用");
    expect(onDone).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "确认删除" }));
    await waitFor(() => expect(onDone).toHaveBeenCalled());
    expect(desktop.called("delete_model").map((entry) => entry.args)).toEqual([{ id: "own", version: "1" }, { id: "own", version: "1" }]);
    expect(desktop.called("save_model")).toHaveLength(0);
    const { operationNotices } = await import("../../src/common/notices");
    expect(operationNotices.list()).toEqual([]);
  });

  it("a deletion whose key stays stored returns to the list with its notice", async () => {
    const notice = "模型配置已删除，但系统钥匙环已锁定，本机凭据尚未清除；解锁钥匙环后，会在下次保存模型、对话结束或启动时自动清除。";
    const { onDone } = await renderForm(configured("own", ""), { delete_model: () => ({ notice }) });
    fireEvent.click(screen.getByRole("button", { name: "删除模型" }));
    fireEvent.click(screen.getByRole("button", { name: "确认删除" }));
    await waitFor(() => expect(onDone).toHaveBeenCalled());
    const { operationNotices } = await import("../../src/common/notices");
    expect(operationNotices.list().map(({ kind, text }) => ({ kind, text }))).toEqual([{ kind: "error", text: notice }]);
  });

  it("a new key forces a test; a passed one saves with its id", async () => {
    const { desktop, onDone } = await renderForm(configured("own", ""), {
      test_model: () => ({ id: "mt", status: "testing" }), model_test_status: () => ({ id: "mt", status: "passed", result: { passed: true } }),
      save_model: () => null,
    });
    type("API Key", "sk-new");
    fireEvent.click(screen.getByRole("button", { name: "保存配置" }));
    await waitFor(() => expect(onDone).toHaveBeenCalled());
    expect(desktop.called("test_model")[0].args.draft).toMatchObject({ key: "sk-new", test_id: null });
    expect(desktop.called("save_model")[0].args.draft).toMatchObject({ key: "sk-new", test_id: "mt" });
  });

  it("duplicate header names in any case stop the save with nothing sent", async () => {
    const { desktop } = await renderForm(null, {});
    fireEvent.click(screen.getByRole("button", { name: "添加请求头" }));
    fireEvent.click(screen.getByRole("button", { name: "添加请求头" }));
    type("请求头名称 1", "X-Token");
    type("请求头名称 2", "x-token");
    fireEvent.click(screen.getByRole("button", { name: "保存配置" }));
    await screen.findByText("请求头名称不能为空或重复");
    expect(desktop.calls).toHaveLength(0);
  });

  it("an empty required field sends nothing", async () => {
    const { desktop } = await renderForm(null, {});
    type("服务地址（Base URL）", "https://m.test/v1");
    fireEvent.click(screen.getByRole("button", { name: "保存配置" }));
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(desktop.calls).toHaveLength(0);
    expect(screen.getByRole("button", { name: "保存配置" }).textContent).toBe("保存配置");
  });

  it("a failed test opens \"无法验证模型\"; \"仍要保存\" sends the same payload with test_id null", async () => {
    const { desktop, onDone } = await renderForm(null, {
      test_model: () => ({ id: "mt", status: "failed", result: { passed: false, message: "连接被拒绝" } }), save_model: () => null,
    });
    type("服务地址（Base URL）", "https://m.test/v1");
    type("模型名称", "m-1");
    type("API Key", "sk");
    fireEvent.click(screen.getByRole("button", { name: "添加请求头" }));
    type("请求头名称 1", "X-Org");
    type("请求头值 1", "org-7");
    fireEvent.change(screen.getByLabelText("思考方式"), { target: { value: "custom" } });
    fireEvent.click(screen.getByRole("button", { name: "添加思考选项" }));
    type("思考显示名称 1", "深入");
    type("思考请求字段 1", "budget");
    type("思考请求值 1", "8192");
    fireEvent.click(screen.getByRole("button", { name: "保存配置" }));
    const dialog = await screen.findByRole("alertdialog", { name: "无法验证模型" });
    expect(dialog.textContent).toContain("连接被拒绝");
    fireEvent.click(screen.getByRole("button", { name: "仍要保存" }));
    await waitFor(() => expect(onDone).toHaveBeenCalled());
    const tested = desktop.called("test_model")[0].args.draft as Record<string, unknown>;
    expect(desktop.called("save_model")[0].args.draft).toEqual({ ...tested, test_id: null });
    expect(tested).toMatchObject({ key: "sk", headers: { "X-Org": "org-7" }, config: { adapter: { headers: ["X-Org"] } } });
    const options = (tested.config as { adapter: { options: { label: string; parameters: unknown }[] }; efforts: string[] });
    expect(options.adapter.options.map((option) => [option.label, option.parameters])).toEqual([["深入", { budget: 8192 }]]);
    expect(options.efforts).toHaveLength(1);
  });

  it("leaving during a test cancels it; the return shows an idle form with the typed values", async () => {
    const { desktop, setActive } = await renderForm(null, {
      test_model: () => ({ id: "mt", status: "testing" }), model_test_status: () => ({ id: "mt", status: "testing" }),
      save_model: () => null,
    });
    type("配置名称", "我的模型");
    type("服务地址（Base URL）", "https://m.test/v1");
    type("模型名称", "m-1");
    fireEvent.click(screen.getByRole("button", { name: "保存配置" }));
    await screen.findByText("正在验证…");
    await waitFor(() => expect(desktop.called("test_model")).toHaveLength(1));
    await act(async () => new Promise((resolve) => setTimeout(resolve, 20)));
    setActive(false);
    await waitFor(() => expect(desktop.called("cancel_model_test")).toEqual([{ command: "cancel_model_test", args: { id: "mt" } }]));
    setActive(true);
    expect(screen.getByRole("button", { name: "保存配置" }).textContent).toBe("保存配置");
    expect((screen.getByLabelText("配置名称") as HTMLInputElement).value).toBe("我的模型");
    expect((screen.getByLabelText("模型名称") as HTMLInputElement).value).toBe("m-1");
    await new Promise((resolve) => setTimeout(resolve, 700));
    expect(desktop.called("save_model")).toHaveLength(0);
  });
});
