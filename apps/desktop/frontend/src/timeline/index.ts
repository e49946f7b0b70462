// The run timeline for the thread view:
//   <RunTimeline run items tools context reply? disclosurePrefix? processLoaded? toolsLoaded?
//     loadDetails? renderQuestions? renderAnswer? />
// and the inputs of a run (<RunInputs runId itemId? />) shown with a user message.

export { RunTimeline, type RunTimelineProps, type RunDetails } from "./RunTimeline";
export { RunInputs, type RunInputsProps } from "./RunInputs";
export { SourcesDialog, type SourcesDialogProps } from "./SourcesDialog";
export type { ConversationItem, ToolCall } from "./records";
export { finalAnswer } from "./build";
export { operationLabel, operationSubject, operationVerb } from "./labels";
