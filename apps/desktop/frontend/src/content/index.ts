// Message content for the thread view and the timeline:
//   <MessageContent text role="assistant"|"user" context={thread, workspace, folder?} streaming? />
// plus the pieces others reuse: the zoom dialog, the image view of a file
// and the publication label.

export { MessageContent, ReplyContent, UserMessageContent, PublicationLabel, type MessageContentProps } from "./MessageContent";
export type { MessageContext } from "./context";
export { ZoomDialog, type ZoomDialogProps } from "./ZoomDialog";
export { MessageImage, type MessageImageProps } from "./MessageImage";
export { CodeBlock, type CodeBlockProps } from "./CodeBlock";
