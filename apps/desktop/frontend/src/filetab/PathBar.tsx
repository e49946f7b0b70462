// The path bar of a file tab (navigation "文件路径"): one piece per folder of
// the path and the file itself, leading pieces folded into "…" when they do
// not fit; each piece opens a folder menu that pages through `path_browse`
// and opens files of the folder as new file tabs of the same thread.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties } from "react";
import { createPortal } from "react-dom";
import { call, errorText } from "../common/commands";
import { foldedCount, parentOf, pathPieces, type PathPiece } from "./pathParts";
import { Icon } from "../common/icons";
import { useLayer } from "../common/layers";

interface Entry {
  name: string;
  path: string;
  kind: string;
}

interface Listing {
  entries: Entry[];
  next: unknown;
}

function readListing(answer: unknown): Listing {
  const page = (typeof answer === "object" && answer !== null ? answer : {}) as Record<string, unknown>;
  const entries = (Array.isArray(page.entries) ? page.entries : []).filter(
    (entry): entry is Entry => typeof entry === "object" && entry !== null && typeof (entry as Entry).path === "string",
  ).map((entry) => ({ name: String(entry.name ?? ""), path: entry.path, kind: String(entry.kind ?? "file") }));
  return { entries, next: page.next === undefined || page.next === null || page.next === "" ? null : page.next };
}

// One folder's listing as a menu; folders open their own menu beside it.
function FolderMenu({ folder, current, at, depth, onOpenFile, onClose }: {
  folder: string;
  current: string;
  at: { x: number; y: number };
  depth: number;
  onOpenFile: (path: string) => void;
  onClose: () => void;
}) {
  const [entries, setEntries] = useState<Entry[]>([]);
  const [next, setNext] = useState<unknown>(null);
  const [reading, setReading] = useState(true);
  const [error, setError] = useState("");
  const [sub, setSub] = useState<{ folder: string; at: { x: number; y: number } } | null>(null);
  const menu = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<CSSProperties>({ left: at.x, top: at.y });

  const read = useCallback(async (cursor: unknown) => {
    setReading(true);
    setError("");
    try {
      const listing = readListing(await call("path_browse", { path: folder, query: "", cursor }));
      setEntries((known) => (cursor === null ? listing.entries : [...known, ...listing.entries]));
      setNext(listing.next);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setReading(false);
    }
  }, [folder]);
  useEffect(() => {
    void read(null);
  }, [read]);
  useLayoutEffect(() => {
    const box = menu.current?.getBoundingClientRect();
    if (!box) return;
    setPlace({ left: Math.max(8, Math.min(at.x, innerWidth - 8 - box.width)), top: Math.max(8, Math.min(at.y, innerHeight - 8 - box.height)) });
  }, [at.x, at.y, entries.length]);

  return (
    <>
      {createPortal(
        <div ref={menu} className="popup-menu folder-menu" role="menu" aria-label={folder} data-depth={depth} style={place}>
          {reading && entries.length === 0 ? <p className="folder-status" role="status">正在读取目录…</p> : null}
          {entries.map((entry) =>
            entry.kind === "directory" ? (
              <button key={entry.path} type="button" role="menuitem" className="popup-item" aria-haspopup="menu"
                aria-expanded={sub?.folder === entry.path}
                onClick={(event) => {
                  const box = event.currentTarget.getBoundingClientRect();
                  setSub(sub?.folder === entry.path ? null : { folder: entry.path, at: { x: box.right, y: box.top } });
                }}>
                <Icon name="folder" size={14} /> {entry.name}
              </button>
            ) : (
              <button key={entry.path} type="button" role="menuitem" className="popup-item"
                aria-current={entry.path === current ? "true" : undefined}
                onClick={() => {
                  onClose();
                  onOpenFile(entry.path);
                }}>
                {entry.path === current ? <Icon name="check" size={14} /> : null}{entry.name}
              </button>
            ),
          )}
          {!reading && error === "" && entries.length === 0 ? <p className="folder-status">目录为空</p> : null}
          {error !== "" ? (
            <div className="folder-error" role="alert">
              <span>{error}</span>
              {entries.length === 0 ? <button type="button" onClick={() => void read(null)}>重新读取</button> : null}
            </div>
          ) : null}
          {next !== null ? (
            <button type="button" className="popup-item folder-more" aria-busy={reading || undefined} disabled={reading}
              onClick={() => void read(next)}>显示更多</button>
          ) : null}
        </div>,
        document.body,
      )}
      {sub ? <FolderMenu folder={sub.folder} current={current} at={sub.at} depth={depth + 1} onOpenFile={onOpenFile} onClose={onClose} /> : null}
    </>
  );
}

export function PathBar({ path, onOpenFile }: { path: string; onOpenFile: (path: string) => void }) {
  const pieces = pathPieces(path);
  const nav = useRef<HTMLElement>(null);
  const measure = useRef<HTMLDivElement>(null);
  const [folded, setFolded] = useState(0);
  const [menu, setMenu] = useState<{ folder: string; at: { x: number; y: number } } | null>(null);
  const [foldMenu, setFoldMenu] = useState<{ x: number; y: number } | null>(null);

  const fit = useCallback(() => {
    if (!nav.current || !measure.current) return;
    const buttons = [...measure.current.querySelectorAll<HTMLElement>("[data-measure]")];
    const widths = buttons.slice(0, pieces.length).map((button) => button.offsetWidth + 4);
    const ellipsis = (buttons[pieces.length]?.offsetWidth ?? 24) + 4;
    setFolded(foldedCount(widths, ellipsis, nav.current.clientWidth));
  }, [pieces.length]);
  useLayoutEffect(() => {
    fit();
    if (!nav.current) return;
    const observer = new ResizeObserver(fit);
    observer.observe(nav.current);
    return () => observer.disconnect();
  }, [fit, path]);

  // Menus close on a press outside them and on Escape.
  useEffect(() => {
    if (!menu && !foldMenu) return;
    const away = (event: PointerEvent) => {
      const target = event.target as Element | null;
      if (target?.closest?.(".folder-menu, .path-fold-menu, .path-piece, .path-fold")) return;
      setMenu(null);
      setFoldMenu(null);
    };
    document.addEventListener("pointerdown", away, true);
    return () => document.removeEventListener("pointerdown", away, true);
  }, [menu, foldMenu]);
  useLayer(menu !== null || foldMenu !== null, () => {
    setMenu(null);
    setFoldMenu(null);
  });

  const last = pieces.length - 1;
  const labelOf = (piece: PathPiece, index: number) => (index === last ? `当前文件：${piece.name}` : `浏览目录：${piece.name}`);
  const folderOf = (piece: PathPiece, index: number) => (index === last ? parentOf(path) : piece.path);
  const openMenu = (piece: PathPiece, index: number, element: HTMLElement) => {
    const box = element.getBoundingClientRect();
    setFoldMenu(null);
    setMenu({ folder: folderOf(piece, index), at: { x: box.left, y: box.bottom + 4 } });
  };

  return (
    <nav ref={nav} className="path-bar" aria-label="文件路径">
      <div ref={measure} className="path-measure" aria-hidden="true">
        {pieces.map((piece, index) => <span key={index} data-measure className="path-piece">{piece.name}</span>)}
        <span data-measure className="path-fold">…</span>
      </div>
      {folded > 0 ? (
        <button type="button" className="path-fold" aria-label="展开隐藏路径" aria-expanded={foldMenu !== null}
          onClick={(event) => {
            const box = event.currentTarget.getBoundingClientRect();
            setMenu(null);
            setFoldMenu(foldMenu ? null : { x: box.left, y: box.bottom + 4 });
          }}>…</button>
      ) : null}
      {pieces.map((piece, index) =>
        index < folded ? null : (
          <span key={index} className="path-piece-wrap">
            {/* None between "…" and nothing, nor after a shown root "/". */}
            {(index > folded || folded > 0) && !(index > folded && pieces[index - 1]?.name === "/")
              ? <span className="path-separator" aria-hidden="true">/</span> : null}
            <button type="button" className="path-piece" aria-label={labelOf(piece, index)} title={index === last ? path : piece.path}
              onClick={(event) => openMenu(piece, index, event.currentTarget)}>{piece.name}</button>
          </span>
        ),
      )}
      {foldMenu
        ? createPortal(
            <div className="popup-menu path-fold-menu" role="menu" aria-label="展开隐藏路径" style={{ left: foldMenu.x, top: foldMenu.y }}>
              {pieces.slice(0, folded).map((piece, index) => (
                <button key={index} type="button" role="menuitem" className="popup-item" aria-label={labelOf(piece, index)}
                  onClick={(event) => {
                    const box = event.currentTarget.getBoundingClientRect();
                    setMenu({ folder: folderOf(piece, index), at: { x: box.right, y: box.top } });
                  }}>{piece.name}</button>
              ))}
            </div>,
            document.body,
          )
        : null}
      {menu ? (
        <FolderMenu key={menu.folder} folder={menu.folder} current={path} at={menu.at} depth={0} onOpenFile={onOpenFile}
          onClose={() => {
            setMenu(null);
            setFoldMenu(null);
          }} />
      ) : null}
    </nav>
  );
}
