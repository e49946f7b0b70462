// "本轮附件与引用": the inputs sent with a run or a steering item. Nothing is
// shown when there are none or the list cannot be read.

import { useEffect, useState } from "react";
import { call } from "../common/commands";
import { operationNotices } from "../common/notices";
import { chipLabel, referenceLocation, selectionsTooltip } from "../attachments/labels";
import type { InputSelection } from "../attachments/store";
import type { RunInput } from "./inputs";
import { SourcesDialog } from "./SourcesDialog";
import { Icon } from "../common/icons";

export const OPEN_ATTACHMENT_NOTICE = "open-attachment";

function Thumbnail({ input }: { input: RunInput }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let current = true;
    call<string>("input_preview", { id: input.id, fullSize: false }).then((address) => current && setSrc(String(address)), () => {});
    return () => {
      current = false;
    };
  }, [input.id]);
  return (
    <figure className="timeline-input-image">
      {src ? <img src={src} alt={input.name} /> : null}
      <figcaption>{input.name}</figcaption>
    </figure>
  );
}

export interface RunInputsProps {
  runId: string;
  // The steering item whose inputs are shown; the run's own inputs without.
  itemId?: string | null;
}

export function RunInputs({ runId, itemId = null }: RunInputsProps) {
  const [inputs, setInputs] = useState<RunInput[]>([]);
  const [sources, setSources] = useState<RunInput["reference"] | null>(null);
  useEffect(() => {
    let current = true;
    call<RunInput[]>("input_run_list", { runId, itemId }).then(
      (list) => current && setInputs(Array.isArray(list) ? list : []),
      () => current && setInputs([]),
    );
    return () => {
      current = false;
    };
  }, [runId, itemId]);
  if (inputs.length === 0) return null;

  const open = async (input: RunInput) => {
    if (input.reference) {
      setSources(input.reference);
      return;
    }
    operationNotices.dismiss(OPEN_ATTACHMENT_NOTICE);
    try {
      await call("input_open", { id: input.id });
    } catch (error) {
      operationNotices.error(OPEN_ATTACHMENT_NOTICE, error);
    }
  };

  // Quoted selections as one chip per kind, as they were staged.
  const selections = inputs.flatMap((input) => (input.kind === "selection" && input.selection ? [input.selection] : []));
  const chips = (["text", "chart", "object"] as const)
    .map((kind) => ({ kind, items: selections.filter((selection: InputSelection) => selection.kind === kind) }))
    .filter((chip) => chip.items.length > 0);
  return (
    <div className="timeline-inputs" role="region" aria-label="本轮附件与引用">
      {chips.map((chip) => (
        <span key={chip.kind} className="timeline-input-selection" title={selectionsTooltip(chip.items)}>{chipLabel(chip.kind, chip.items.length)}</span>
      ))}
      {inputs.map((input) => {
        if (input.kind === "selection" && input.selection) return null;
        if (input.kind === "image") return <Thumbnail key={input.id} input={input} />;
        return (
          <button key={input.id} type="button" className="timeline-input-file" title={referenceLocation(input) ?? input.name}
            aria-label={`打开文件：${input.name}`} onClick={() => void open(input)}>
            <Icon name={input.kind === "directory" ? "folder" : "file"} size={14} />{input.name}
          </button>
        );
      })}
      {sources ? <SourcesDialog runId={runId} reference={sources} onClose={() => setSources(null)} /> : null}
    </div>
  );
}
