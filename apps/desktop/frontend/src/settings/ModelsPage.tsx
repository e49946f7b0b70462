// The page "模型": the hosted service, the catalog providers connected with
// an own key (a credential test must pass first), self-hosted and custom
// services, the connections already added and the start-up configuration.
// It stays mounted while other pages are shown and loads when it becomes
// the shown page.

import { useCallback, useEffect, useRef, useState } from "react";
import { call, currentScope, errorText, requireSignIn } from "../common/commands";
import { hasDesktop } from "../common/desktop";
import { operationNotices } from "../common/notices";
import { useAccount } from "../account/AccountProvider";
import { openAccountPage } from "../account/subPages";
import { writeReturnRecord } from "../market/returnRecord";
import { moneyText, useWallet } from "../wallet";
import { MODELS_CHANGED_EVENT, raiseWindowEvent } from "../common/conversation";
import { CustomModelForm, showKeptCredential } from "./CustomModelForm";
import { Dialog } from "../common/Dialog";
import { Icon } from "../common/icons";
import { readConfig, type ModelConfig, type Preset } from "./modelDraft";
import { cancelTest, runTest, testPassed } from "./modelTest";

export const CONNECT_POLL_MS = 300;
export const CONNECT_FAILED = "连接验证未通过";

interface CatalogModel {
  name: string;
  model: string;
  base_url: string;
  image?: boolean;
  fast?: boolean;
  efforts?: string[];
  adapter?: { revision?: string; options?: { id: string; label: string }[] };
}
interface Service {
  id: string;
  name: string;
  purchase_url: string;
  models: CatalogModel[];
}
export interface CatalogProvider {
  id: string;
  name: string;
  description: string;
  connection_hint?: string;
  documentation: string;
  models: CatalogModel[];
  services?: Service[];
}

const LOGOS: Record<string, string> = {
  deepseek: "svg", qwen: "png", glm: "png", minimax: "png", kimi: "ico", mimo: "png", ollama: "png", vllm: "svg", kestrova: "svg",
};

// A row's name over its caption.
function ProviderText({ name, caption }: { name: string; caption: string }) {
  return (
    <span className="provider-text">
      <span className="provider-name">{name}</span>
      <span className="provider-caption">{caption}</span>
    </span>
  );
}

function Logo({ id }: { id: string }) {
  const extension = LOGOS[id];
  if (!extension) {
    return (
      <svg className="provider-logo" viewBox="0 0 24 24" width={24} height={24} aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.5">
        <rect x="4" y="4" width="16" height="16" rx="4" /><path d="M9 12h6M12 9v6" />
      </svg>
    );
  }
  return <img className="provider-logo" src={`/providers/${id}.${extension}`} width={24} height={24} alt="" aria-hidden="true" />;
}

// The provider's services; one without them has the single "API" service.
export function servicesOf(provider: CatalogProvider): Service[] {
  if (Array.isArray(provider.services) && provider.services.length > 0) return provider.services;
  return [{ id: "api", name: "API", purchase_url: provider.documentation, models: provider.models ?? [] }];
}

const SELF_HOSTED: { preset: Preset; name: string; caption: string; logo: string }[] = [
  { preset: "ollama", name: "Ollama", caption: "连接本机或远程 Ollama", logo: "ollama" },
  { preset: "vllm", name: "vLLM", caption: "连接自己部署的模型服务", logo: "vllm" },
  { preset: "custom", name: "自定义供应商", caption: "使用 OpenAI 兼容接口地址、模型和请求头", logo: "custom" },
];

function ConnectForm({ provider, configured, active, onBack, onConnected }: {
  provider: CatalogProvider;
  configured: ModelConfig[];
  active: boolean;
  onBack: () => void;
  onConnected: () => void;
}) {
  const services = servicesOf(provider);
  const [serviceId, setServiceId] = useState(() => {
    const used = configured.find((model) => model.adapter.service)?.adapter.service;
    return used && services.some((service) => service.id === used) ? used : services.some((service) => service.id === "api") ? "api" : services[0].id;
  });
  const [key, setKey] = useState("");
  const [shown, setShown] = useState(false);
  const [testing, setTesting] = useState(false);
  const [connecting, setConnecting] = useState(false);
  const [error, setError] = useState("");
  const [listOpen, setListOpen] = useState(false);
  const attempt = useRef(0);
  const running = useRef<string | null>(null);
  // True from "继续" until its attempt ends, before the button re-renders.
  const busy = useRef(false);
  const service = services.find((entry) => entry.id === serviceId) ?? services[0];
  const keyLabel = service.id === "api" ? "API Key" : `${service.name} Key`;
  const fieldLabel = `${provider.name} ${keyLabel}`;
  const connected = configured.length > 0;

  const stop = useCallback(() => {
    attempt.current += 1;
    busy.current = false;
    if (running.current !== null) cancelTest(running.current);
    running.current = null;
    setTesting(false);
  }, []);
  useEffect(() => {
    if (!active) stop();
  }, [active, stop]);
  useEffect(() => () => stop(), [stop]);

  const start = async () => {
    // One attempt at a time: a second press while one runs starts nothing.
    if (key.trim() === "" || busy.current) return;
    busy.current = true;
    // A newer attempt voids an older one (given up with "取消验证" before
    // its test had answered): that test is cancelled once it answers.
    const own = ++attempt.current;
    setTesting(true);
    setError("");
    const revision = service.models[0]?.adapter?.revision ?? "";
    try {
      const test = await runTest(
        () => call("test_provider", { provider: provider.id, key, service: service.id, revision }),
        CONNECT_POLL_MS, () => own === attempt.current, (id) => (running.current = id));
      if (test === null || own !== attempt.current) return;
      running.current = null;
      if (!testPassed(test)) {
        setTesting(false);
        setError(test.result?.message || CONNECT_FAILED);
        return;
      }
      setTesting(false);
      setConnecting(true);
      await call("connect_provider", { provider: provider.id, key, testId: test.id, service: service.id, revision });
      raiseWindowEvent(MODELS_CHANGED_EVENT);
      if (own !== attempt.current) return;
      setConnecting(false);
      setKey("");
      onConnected();
    } catch (failure) {
      if (own !== attempt.current) return;
      running.current = null;
      setTesting(false);
      setConnecting(false);
      setError(errorText(failure));
    } finally {
      if (own === attempt.current) busy.current = false;
    }
  };

  return (
    <main className="settings-page" aria-label="模型设置">
      <button type="button" className="settings-back" onClick={() => { stop(); onBack(); }}>
        <Icon name="chevron-left" size={16} /><span>所有供应商</span>
      </button>
      <h2 className="settings-title"><Logo id={provider.id} /> {connected ? "更新" : "连接"} {provider.name}</h2>
      <p>{provider.connection_hint || provider.description}</p>
      <div className="settings-field">
        <span>服务类型</span>
        <select className="settings-select" aria-label="服务类型" value={service.id} disabled={testing || connecting || services.length === 1}
          onChange={(event) => setServiceId(event.target.value)}>
          {services.map((entry) => (
            <option key={entry.id} value={entry.id}>{entry.name}{entry.models[0]?.base_url ? ` — ${entry.models[0].base_url}` : ""}</option>
          ))}
        </select>
        <button type="button" className="button button-ghost" onClick={() => {
          call("link_open_web", { url: service.purchase_url }).catch(() => operationNotices.error("provider-link", "无法打开浏览器，请稍后重试。"));
        }}>官网购买</button>
      </div>
      <div className="settings-field">
        <span>{fieldLabel}</span>
        <input className="settings-input" type={shown ? "text" : "password"} aria-label={fieldLabel} autoComplete="off" value={key}
          placeholder={`输入 ${keyLabel}${connected ? " 以更新连接" : ""}`} onChange={(event) => setKey(event.target.value)} />
        <button type="button" className="button button-ghost" aria-label={shown ? `隐藏${fieldLabel}` : `显示${fieldLabel}`}
          onClick={() => setShown((now) => !now)}>{shown ? "隐藏" : "显示"}</button>
      </div>
      <p className="settings-note">继续将自动验证凭证是否有效，可能消耗少量额度。</p>
      <div className="settings-actions">
        {testing ? <button type="button" className="button" onClick={stop}>取消验证</button> : null}
        <button type="button" className="button button-primary" disabled={key.trim() === "" || testing || connecting} aria-busy={testing || connecting}
          onClick={() => void start()}>继续</button>
      </div>
      {error !== "" ? <p className="settings-error" role="alert">{error}</p> : null}
      <button type="button" className="button button-ghost settings-disclosure" aria-expanded={listOpen} onClick={() => setListOpen((now) => !now)}>
        <Icon name={listOpen ? "chevron-down" : "chevron-right"} size={14} /><span>包含 {service.models.length} 个模型</span>
      </button>
      {listOpen ? (
        <ul className="settings-list">
          {service.models.map((model) => (
            <li key={model.model}>
              {model.name} · {model.image ? "支持图片" : "文本输入"}{model.fast ? " · 快速模式" : ""} · 思考：
              {model.adapter?.options?.length ? model.adapter.options.map((option) => option.label).join(" / ") : "模型默认"}
            </li>
          ))}
        </ul>
      ) : null}
      <p className="settings-note">可用模型将随官方目录不定期更新。</p>
    </main>
  );
}

type View = { kind: "list" } | { kind: "connect"; provider: CatalogProvider } | { kind: "form"; stored: ModelConfig | null; preset: Preset };

export function ModelsPage({ shown }: { shown: boolean }) {
  const [providers, setProviders] = useState<CatalogProvider[] | null>(null);
  const [models, setModels] = useState<ModelConfig[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const [view, setView] = useState<View>({ kind: "list" });
  const [disconnect, setDisconnect] = useState<{ provider: CatalogProvider; running: boolean; error: string } | null>(null);
  const [tariffs, setTariffs] = useState(false);
  const accountId = useAccount().session?.account.id ?? null;
  // The hosted row's balance and tariffs, read while the page is shown.
  const wallet = useWallet(shown && currentScope() !== "guest" ? accountId : null);
  const sequence = useRef(0);

  const loadOnce = useCallback(async (refresh: boolean, own: number) => {
    let catalogFailed = false;
    try {
      const catalog = await call<{ providers?: unknown }>("list_provider_catalog", { refresh });
      if (own !== sequence.current) return false;
      setProviders(Array.isArray(catalog?.providers) ? (catalog.providers as CatalogProvider[]) : []);
    } catch (failure) {
      if (own !== sequence.current) return false;
      catalogFailed = true;
      setError(errorText(failure));
      setProviders((now) => now ?? []);
    }
    try {
      const list = await call<unknown>("list_models");
      if (own !== sequence.current) return false;
      setModels(Array.isArray(list) ? list.map(readConfig).filter((entry): entry is ModelConfig => entry !== null) : []);
    } catch {
      // The catalog's text, if any, is what the page shows.
    }
    if (own !== sequence.current) return false;
    if (!catalogFailed) setError("");
    return true;
  }, []);

  const load = useCallback(async () => {
    if (!hasDesktop) {
      setProviders([]);
      return;
    }
    const own = ++sequence.current;
    setLoading(true);
    if (await loadOnce(false, own)) await loadOnce(true, own);
    if (own === sequence.current) setLoading(false);
  }, [loadOnce]);

  useEffect(() => {
    if (!shown) {
      // Leaving voids running loads.
      sequence.current += 1;
      setLoading(false);
      return;
    }
    void load();
  }, [shown, load]);

  const backToList = () => {
    setView({ kind: "list" });
    void load();
  };
  const configuredOf = (provider: string) => models.filter((model) => model.adapter.catalog === provider);
  const added = models.filter((model) => model.adapter.catalog === "" && model.id !== "environment");
  const environment = models.find((model) => model.id === "environment");
  const signedIn = currentScope() !== "guest";

  if (view.kind === "connect") {
    return <ConnectForm provider={view.provider} configured={configuredOf(view.provider.id)} active={shown}
      onBack={() => setView({ kind: "list" })} onConnected={backToList} />;
  }
  if (view.kind === "form") {
    return <CustomModelForm key={view.stored?.id ?? `new-${view.preset}`} stored={view.stored} preset={view.preset} active={shown}
      onDone={backToList} onCancel={() => setView({ kind: "list" })} />;
  }

  const runDisconnect = async () => {
    if (disconnect === null) return;
    setDisconnect({ ...disconnect, running: true, error: "" });
    try {
      showKeptCredential(await call("disconnect_provider", { provider: disconnect.provider.id }));
      raiseWindowEvent(MODELS_CHANGED_EVENT);
      setDisconnect(null);
      void load();
    } catch (failure) {
      setDisconnect({ ...disconnect, running: false, error: errorText(failure) });
    }
  };

  return (
    <main className="settings-page" aria-label="模型设置">
      {error !== "" && disconnect === null ? <p className="settings-error" role="alert">{error}</p> : null}
      <h2 className="settings-title">模型供应商</h2>
      <p className="settings-section-caption">使用 Kestrova 提供的模型服务，或连接模型供应商，使用你自己的 API Key。</p>
      {providers === null ? <p role="status">正在读取模型供应商</p> : (
        <ul className="settings-list provider-list" aria-busy={loading} aria-label={loading ? "正在读取模型配置" : "模型供应商"}>
          <li className="provider-row">
            <Logo id="kestrova" />
            <ProviderText name="Kestrova" caption={signedIn
              ? `可用余额 ${wallet.value !== null ? moneyText(wallet.value.available_micro_cny) : "—"}`
              : "登录后使用账户模型额度"} />
            <span className="provider-actions">
              <button type="button" className="button button-ghost" aria-expanded={tariffs} onClick={() => setTariffs((now) => !now)}>计费说明</button>
              <button type="button" className="button" onClick={() => {
                if (accountId !== null && signedIn) {
                  openAccountPage(accountId, "credits", "models");
                  return;
                }
                writeReturnRecord("credits", "models");
                requireSignIn();
              }}>补充额度</button>
            </span>
            {tariffs ? (
              <div className="provider-extension settings-note">
                {wallet.value !== null && wallet.value.tariffs.length > 0 ? wallet.value.tariffs.map((tariff) => (
                  <p key={tariff.id}>{tariff.name} 每百万 Token：输入 {moneyText(tariff.input_per_million)}，缓存输入 {moneyText(tariff.cached_per_million)}，输出 {moneyText(tariff.output_per_million)}。</p>
                )) : <p>计费信息暂不可用。</p>}
                <p>按实际用量从账户模型额度中扣费。</p>
              </div>
            ) : null}
          </li>
          {providers.map((provider) => {
            const count = configuredOf(provider.id).length;
            return (
              <li key={provider.id} className="provider-row" data-provider={provider.id}>
                <Logo id={provider.id} />
                <ProviderText name={provider.name} caption={count > 0 ? `已配置 · ${count} 个模型` : provider.description} />
                <span className="provider-actions">
                  <button type="button" className="button" disabled={disconnect?.running === true}
                    onClick={() => setView({ kind: "connect", provider })}>{count > 0 ? "更新连接" : "连接"}</button>
                  {count > 0 ? (
                    <button type="button" className="icon-button" aria-label={`断开 ${provider.name}`} title={`断开 ${provider.name}`}
                      disabled={disconnect?.running === true} onClick={() => setDisconnect({ provider, running: false, error: "" })}>
                      <Icon name="trash" />
                    </button>
                  ) : null}
                </span>
              </li>
            );
          })}
        </ul>
      )}
      <h3 className="settings-section-title">自托管与自定义</h3>
      <ul className="settings-list provider-list">
        {SELF_HOSTED.map((entry) => (
          <li key={entry.preset} className="provider-row">
            <Logo id={entry.logo} />
            <ProviderText name={entry.name} caption={entry.caption} />
            <span className="provider-actions">
              <button type="button" className="button" aria-label={`添加 ${entry.name}`}
                onClick={() => setView({ kind: "form", stored: null, preset: entry.preset })}>添加</button>
            </span>
          </li>
        ))}
      </ul>
      {added.length > 0 ? (
        <>
          <h3 className="settings-section-title">已添加的连接</h3>
          <ul className="settings-list provider-list">
            {added.map((model) => (
              <li key={model.id}>
                <button type="button" className="provider-row provider-button" onClick={() => setView({ kind: "form", stored: model, preset: model.preset })}>
                  <ProviderText name={model.name} caption={model.model} />
                  <Icon name="chevron-right" />
                </button>
              </li>
            ))}
          </ul>
        </>
      ) : null}
      {environment ? (
        <>
          <h3 className="settings-section-title">启动配置</h3>
          <p className="settings-section-caption">由启动文件管理，仅在本机使用。</p>
          <div className="settings-list provider-list">
            <button type="button" className="provider-row provider-button" disabled>
              <ProviderText name={environment.name} caption={environment.model} />
            </button>
          </div>
        </>
      ) : null}
      <p className="settings-note">API Key 与请求头保存在本机凭据管理器中。</p>
      {disconnect !== null ? (
        <Dialog title="断开供应商连接" blocked={disconnect.running} onClose={() => setDisconnect(null)} role="alertdialog" focusFirst>
          <p>
            确定断开“{disconnect.provider.name}”？此供应商下的 {configuredOf(disconnect.provider.id).length} 个模型配置将从列表移除。历史对话、研究文件和已有运行记录不会删除；再次使用需重新连接。
          </p>
          {disconnect.error !== "" ? <p className="settings-error" role="alert">{disconnect.error}</p> : null}
          <div className="dialog-actions">
            <button type="button" className="button" disabled={disconnect.running} onClick={() => setDisconnect(null)}>取消</button>
            <button type="button" className="button button-danger" disabled={disconnect.running} onClick={() => void runDisconnect()}>
              {disconnect.running ? "正在断开…" : "确认断开"}
            </button>
          </div>
        </Dialog>
      ) : null}
    </main>
  );
}
