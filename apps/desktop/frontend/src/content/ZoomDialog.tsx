// The zoom dialog of an image or a diagram: the picture at full size in a
// scrolling box, with an optional save action.

import type { ReactNode } from "react";
import { Dialog } from "../common/Dialog";

export interface ZoomDialogProps {
  title: string;
  onClose: () => void;
  // An image address, or drawn content such as a diagram.
  image?: { src: string; alt: string };
  children?: ReactNode;
  onSave?: () => void;
}

export function ZoomDialog({ title, onClose, image, children, onSave }: ZoomDialogProps) {
  return (
    <Dialog title={title} closeLabel="关闭" onClose={onClose} width={960} className="content-zoom">
      <div className="content-zoom-body">
        {image ? <img src={image.src} alt={image.alt} /> : children}
      </div>
      {onSave ? (
        <div className="content-zoom-actions">
          <button type="button" className="button" onClick={onSave}>图片另存为</button>
        </div>
      ) : null}
    </Dialog>
  );
}
