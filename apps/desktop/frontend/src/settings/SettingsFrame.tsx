// The settings frame: the navigation column, the page memory and which pages
// stay mounted. The appearance and model pages are always mounted and only
// hidden (and inert) when not shown, so that their unsaved edits survive a
// switch of page; the others are mounted while shown. The account and data
// pages' code is fetched on first use.

import { lazy, Suspense, useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { AccountPageLoader } from "../account/AccountSurface";
import "../commerce/register";
import { AppearancePage } from "./AppearancePage";
import { ArchivesPage } from "./ArchivesPage";
import { GeneralPage } from "./GeneralPage";
import { ModelsPage } from "./ModelsPage";
import { PersonalizationPage } from "./PersonalizationPage";
import { ShortcutsPage } from "../shortcuts/ShortcutsPage";
import { LoadingIndicator } from "../common/elements";
import { CLOSE_DRAWER_EVENT, SidebarResizeHandle } from "../workspace/SidebarFrame";
import { workspace } from "../workspace/workspace";
import { subscriptionPreview, useSubscriptionPreview } from "../account/preview";
import { draftSelection, readSelectionStore, type ModelEntry } from "../conversation/modelSelection";
import type { ModelSelection } from "../conversation/sendRecords";
import { call, profileLocalStorage } from "../common/commands";
import { UpdatesPage } from "../updates/views";
import { DevelopmentPage } from "./DevelopmentPage";

// The data page (its dataset table and catalog) is fetched on first use.
const DataPage = lazy(() => import("../market/DataPage"));
import "./settings.css";

export type SettingsPage = "general" | "appearance" | "shortcuts" | "personalization" | "models" | "data" | "account" | "updates"
  | "archives" | "development";

export const SETTINGS_PAGE_KEY = "kestrova.settings-page.v1";
export const SETTINGS_NAV_RESIZE = "调整设置侧栏宽度";
// Fired when content opens over the settings (a search result).
export const CLOSE_SETTINGS_EVENT = "kestrova-close-settings";

// The pages in navigation order; "开发预览" is listed only while the
// development preview is available.
export const SETTINGS_PAGES: { page: SettingsPage; label: string; icon: string }[] = [
  { page: "general", label: "常规", icon: "M4 6h16M4 12h16M4 18h16" },
  { page: "appearance", label: "外观", icon: "M12 3a9 9 0 1 0 0 18c1 0 1.5-.7 1.5-1.5 0-1.2-1-1.5-1-2.5S13.3 15 14.5 15H17a4 4 0 0 0 4-4c0-4.4-4-8-9-8Z" },
  { page: "shortcuts", label: "键盘快捷键", icon: "M3 7h18v10H3zM7 11h.01M11 11h.01M15 11h.01M8 14h8" },
  { page: "personalization", label: "个性化", icon: "M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8ZM4 20a8 8 0 0 1 16 0" },
  { page: "models", label: "模型", icon: "M12 3 3 8l9 5 9-5-9-5ZM3 13l9 5 9-5" },
  { page: "data", label: "数据", icon: "M4.5 6c0 1.5 3.4 2.8 7.5 2.8s7.5-1.3 7.5-2.8-3.4-2.8-7.5-2.8S4.5 4.5 4.5 6v12c0 1.5 3.4 2.8 7.5 2.8s7.5-1.3 7.5-2.8V6M4.5 12c0 1.5 3.4 2.8 7.5 2.8s7.5-1.3 7.5-2.8" },
  { page: "account", label: "账户", icon: "M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8ZM4 20c1-4 4-6 8-6s7 2 8 6" },
  { page: "updates", label: "更新", icon: "M20 12a8 8 0 1 1-2.3-5.7M20 4v4h-4" },
  { page: "archives", label: "归档记录", icon: "M4 5h16v4H4zM5 9v10h14V9M10 13h4" },
  { page: "development", label: "开发预览", icon: "M8 8l-4 4 4 4M16 8l4 4-4 4M13 6l-2 12" },
];

// The draft identity whose remembered model selection a page repair uses:
// as a composer of that draft shows it, its own entry, else the default, else
// the first model that list_models answers (none when the list cannot be read).
export const PAGE_REPAIR_DRAFT = "new:page-repair";
export async function repairSelection(): Promise<ModelSelection | null> {
  const store = readSelectionStore(profileLocalStorage);
  if (store.drafts[PAGE_REPAIR_DRAFT] || store.default) return draftSelection(store, PAGE_REPAIR_DRAFT, []).selection;
  const models = await call<ModelEntry[]>("list_models").catch(() => []);
  return draftSelection(store, PAGE_REPAIR_DRAFT, Array.isArray(models) ? models : []).selection;
}

// A page that this window does not list now shows "常规".
const listed = (page: SettingsPage, previewAvailable: boolean) => page !== "development" || previewAvailable;

// Whether the navigation lists the page now.
export function pageListed(page: unknown): page is SettingsPage {
  return SETTINGS_PAGES.some((entry) => entry.page === page) && listed(page as SettingsPage, subscriptionPreview.get().available);
}

// The stored page; a missing, unknown or unlisted one gives "常规".
export function storedPage(): SettingsPage {
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(SETTINGS_PAGE_KEY);
  } catch {
    stored = null;
  }
  return pageListed(stored) ? stored : "general";
}

export function storePage(page: SettingsPage) {
  try {
    localStorage.setItem(SETTINGS_PAGE_KEY, page);
  } catch {
    // The page memory is a convenience.
  }
}

function NavIcon({ path }: { path: string }) {
  return (
    <svg className="icon" viewBox="0 0 24 24" width={16} height={16} aria-hidden="true" focusable="false" fill="none"
      stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" strokeLinejoin="round">
      <path d={path} />
    </svg>
  );
}

// Mounted from the first time it is shown, then kept.
function Kept({ shown, children }: { shown: boolean; children: ReactNode }) {
  const [mounted, setMounted] = useState(shown);
  useEffect(() => {
    if (shown) setMounted(true);
  }, [shown]);
  if (!mounted && !shown) return null;
  return (
    <div className="settings-kept" hidden={!shown} inert={!shown}>
      {children}
    </div>
  );
}

export function SettingsFrame({ open = true, page: chosen, onSelect, onClose }: {
  // Once opened the frame stays mounted (hidden and inert while closed), so
  // the kept pages' edits survive closing the settings.
  open?: boolean;
  page: SettingsPage;
  onSelect: (page: SettingsPage) => void;
  onClose: () => void;
}) {
  const preview = useSubscriptionPreview();
  if (!listed(chosen, preview.available)) chosen = "general";
  const page: SettingsPage | null = open ? chosen : null;
  const nav = useRef<HTMLElement>(null);
  const body = useRef<HTMLDivElement>(null);
  // Each page opens at its top, not at the last page's scroll position.
  useEffect(() => {
    if (body.current) body.current.scrollTop = 0;
  }, [page]);
  const width = useSyncExternalStore(workspace.subscribe, () => workspace.get().desktop.sidebarWidth);
  const choose = (next: SettingsPage) => {
    storePage(next);
    // A floating conversation sidebar closes.
    window.dispatchEvent(new CustomEvent(CLOSE_DRAWER_EVENT));
    onSelect(next);
  };
  return (
    <div className="settings-frame" data-settings-page={chosen} hidden={!open} inert={!open}>
      <aside ref={nav} className="settings-nav" aria-label="设置导航" data-sidebar-id={`settings-sidebar-${chosen}`} style={{ width }}>
        <button type="button" className="settings-back" onClick={onClose}>
          <NavIcon path="M15 6l-6 6 6 6" />
          <span>返回应用</span>
        </button>
        <p className="settings-nav-caption">设置</p>
        <nav>
          {SETTINGS_PAGES.filter((entry) => listed(entry.page, preview.available)).map((entry) => (
            <button key={entry.page} type="button" className="settings-nav-item" aria-current={entry.page === chosen ? "page" : undefined}
              onClick={() => choose(entry.page)}>
              <NavIcon path={entry.icon} />
              <span>{entry.label}</span>
            </button>
          ))}
        </nav>
        {/* The navigation column takes the sidebar's width and resizes it as the conversation sidebar's handle does. */}
        <SidebarResizeHandle className="settings-nav-resize" label={SETTINGS_NAV_RESIZE} width={width} column={nav} />
      </aside>
      <div ref={body} className="settings-body">
        {page === "general" ? <GeneralPage /> : null}
        <Kept shown={page === "appearance"}><AppearancePage /></Kept>
        {page === "shortcuts" ? <ShortcutsPage /> : null}
        {page === "personalization" ? <PersonalizationPage /> : null}
        <Kept shown={page === "models"}><ModelsPage shown={page === "models"} /></Kept>
        {page === "data" ? (
          <Suspense fallback={<div className="settings-page"><LoadingIndicator label="正在读取本机数据" /></div>}><DataPage /></Suspense>
        ) : null}
        {page === "account" ? <AccountPageLoader onCloseSettings={onClose} onSelectSettingsPage={choose} /> : null}
        {page === "updates" ? <UpdatesPage repairSelection={repairSelection} /> : null}
        {page === "archives" ? <ArchivesPage /> : null}
        {page === "development" ? <DevelopmentPage /> : null}
      </div>
    </div>
  );
}
