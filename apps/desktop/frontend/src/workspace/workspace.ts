// The one workspace store of the page, with the real command layer.

import { call, currentScope, errorText, requireSignIn } from "../common/commands";
import { operationNotices } from "../common/notices";
import { hasDesktop } from "../common/desktop";
import { releaseMemory } from "../common/memory";
import { newUuid } from "../common/uuid";
import { desktopStateStorage } from "./desktopState";
import { createWorkspaceStore } from "./store";

export const workspace = createWorkspaceStore({
  storage: desktopStateStorage,
  newId: newUuid,
  call,
  requireSignIn,
  isGuest: () => currentScope() === "guest",
  hasDesktop: () => hasDesktop,
  errorNotice: (id, error) => operationNotices.error(id, error),
  dismissNotice: (id) => operationNotices.dismiss(id),
  errorText,
  now: () => Date.now(),
  nextFrame: (run) => requestAnimationFrame(() => run()),
  releaseMemory,
});

