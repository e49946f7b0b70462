// A web or local link in rendered text: a button that opens its target, with
// the action menu on a right click, the context-menu key or Shift+F10.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { ActionMenu } from "./ActionMenu";
import {
  linkActionDeps, menuEntries, openLinkTarget, readLinkInfo, runLinkAction,
  type LinkActionDeps, type LinkContext, type LinkInfo,
} from "./linkActions";
import { isNetworkPath, type LinkTarget } from "./targets";
import "./links.css";

export interface LinkElementProps {
  target: LinkTarget;
  // The thread that mentions a local link; without it the link is text.
  context: LinkContext | null;
  children: ReactNode;
  deps?: LinkActionDeps;
}

export function LinkElement({ target, context, children, deps = linkActionDeps }: LinkElementProps) {
  const button = useRef<HTMLButtonElement>(null);
  const [info, setInfo] = useState<LinkInfo | null>(null);
  const [menuAt, setMenuAt] = useState<{ x: number; y: number } | null>(null);
  const local = target.kind === "local";
  const thread = context?.thread ?? "";
  const workspaceId = context?.workspace ?? "";
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const keep = (value: LinkInfo) => {
    if (alive.current) setInfo(value);
  };

  // Read once per (thread, workspace, path) on display; a network path only
  // when the user asks for it.
  useEffect(() => {
    setInfo(null);
    if (!local || context === null || isNetworkPath(target.path)) return;
    let current = true;
    void readLinkInfo(deps, context, target.path, false).then((value) => current && keep(value));
    return () => {
      current = false;
    };
  }, [local, thread, workspaceId, target.path]);

  if (local && context === null) return <span className="link-text">{children}</span>;

  const open = () => openLinkTarget(deps, target, context, keep);
  const showMenu = (x: number, y: number) => {
    setMenuAt({ x, y });
    if (local && context !== null) void readLinkInfo(deps, context, target.path, true).then(keep);
  };
  const entries = menuAt === null ? [] : menuEntries(deps, target, context, info, open).map((entry) =>
    entry.run === undefined ? entry : { ...entry, run: () => runLinkAction(deps, entry.run!) });

  return (
    <>
      <button ref={button} type="button" className={`link-element link-${target.kind}`} title={target.path}
        data-path={target.path} data-line={target.line}
        onClick={() => void runLinkAction(deps, open)}
        onContextMenu={(event) => {
          event.preventDefault();
          showMenu(event.clientX, event.clientY);
        }}
        onKeyDown={(event) => {
          if (event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) {
            event.preventDefault();
            const box = event.currentTarget.getBoundingClientRect();
            showMenu(box.left, box.bottom);
          }
        }}>
        {children}
      </button>
      {menuAt === null ? null : (
        <ActionMenu label="链接操作" at={menuAt} entries={entries} onClose={(restore) => {
          setMenuAt(null);
          if (restore) button.current?.focus();
        }} />
      )}
    </>
  );
}
