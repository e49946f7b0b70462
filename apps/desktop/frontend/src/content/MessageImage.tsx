// An image of a reply: a local file of the thread through `message_image`
// (SVG cleaned first), shown as a button that opens the zoom dialog.

import { useEffect, useState } from "react";
import { call, errorText } from "../common/commands";
import { operationNotices } from "../common/notices";
import { LinkElement } from "../links/LinkElement";
import { recogniseLinkTarget } from "../links/targets";
import type { MessageContext } from "./context";
import { SVG_UNSHOWABLE, sanitiseSvgImage, svgTextOfDataAddress } from "./sanitise";
import { ZoomDialog } from "./ZoomDialog";

export const SAVE_IMAGE_NOTICE = "save-image";
export const DEFAULT_IMAGE_ALT = "研究图片";

type Loaded = { state: "loading" } | { state: "shown"; src: string } | { state: "failed"; error: string } | { state: "not-embedded" };

// A data address fit to show: SVG answers are cleaned, others kept.
export function showableImage(address: string): string {
  const svg = svgTextOfDataAddress(address);
  if (svg === null) {
    if (/^data:image\/svg/i.test(address)) throw new Error(SVG_UNSHOWABLE);
    return address;
  }
  return sanitiseSvgImage(svg);
}

export interface MessageImageProps {
  source: string;
  alt: string;
  context: MessageContext | null;
}

export function MessageImage({ source, alt, context }: MessageImageProps) {
  const target = recogniseLinkTarget(source, context?.folder ?? null);
  const local = target?.kind === "local" && context !== null && context.thread !== "";
  const path = local ? target!.path : "";
  const [loaded, setLoaded] = useState<Loaded>(local ? { state: "loading" } : { state: "not-embedded" });
  const [broken, setBroken] = useState(false);
  const [zoomed, setZoomed] = useState(false);
  const label = alt.trim() === "" ? DEFAULT_IMAGE_ALT : alt;

  useEffect(() => {
    if (!local || context === null) {
      setLoaded({ state: "not-embedded" });
      return;
    }
    let current = true;
    setLoaded({ state: "loading" });
    setBroken(false);
    call<string>("message_image", { thread: context.thread, path }).then(
      (address) => {
        if (!current) return;
        try {
          setLoaded({ state: "shown", src: showableImage(String(address)) });
        } catch (error) {
          setLoaded({ state: "failed", error: errorText(error) });
        }
      },
      (error: unknown) => current && setLoaded({ state: "failed", error: errorText(error) }),
    );
    return () => {
      current = false;
    };
  }, [local, context?.thread, path]);

  const save = async () => {
    if (context === null) return;
    operationNotices.dismiss(SAVE_IMAGE_NOTICE);
    try {
      await call("link_save_file", { thread: context.thread, workspace: context.workspace, path });
    } catch (error) {
      operationNotices.error(SAVE_IMAGE_NOTICE, error);
    }
  };

  if (loaded.state === "shown") {
    if (broken) return <span className="content-image-state" role="alert">图片无法显示</span>;
    return (
      <>
        <button type="button" className="content-image" aria-label={`放大图片：${label}`} onClick={() => setZoomed(true)}>
          <img src={loaded.src} alt={label} onError={() => setBroken(true)} />
        </button>
        {zoomed ? (
          <ZoomDialog title={label} image={{ src: loaded.src, alt: label }} onClose={() => setZoomed(false)} onSave={() => void save()} />
        ) : null}
      </>
    );
  }
  const state = loaded.state === "loading"
    ? <span className="content-image-state" aria-busy="true">正在加载图片…</span>
    : loaded.state === "failed"
      ? <span className="content-image-state" role="alert">{loaded.error}</span>
      : <span className="content-image-state">图片未内嵌</span>;
  const linkContext = context === null ? null : { thread: context.thread, workspace: context.workspace };
  return (
    <span className="content-image-fallback">
      {state}
      {target ? <LinkElement target={target} context={linkContext}>{alt || source}</LinkElement> : null}
    </span>
  );
}
