// The context of one message: the thread of its run and the conversation's
// workspace, in which its links and images resolve; `folder` is the thread's
// folder for relative paths, when known.

export interface MessageContext {
  thread: string;
  workspace: string;
  folder?: string | null;
}
