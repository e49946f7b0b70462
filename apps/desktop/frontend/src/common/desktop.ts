// The one way to the desktop. The window shell installs its page interface as
// the frozen global `__KESTROVA__` before any script of the page runs; this
// module looks for it once, when it is first evaluated, and every other module
// reaches the desktop only through the functions here. Without the interface
// (the page opened in an ordinary browser) `hasDesktop` is false and no
// command is ever invoked: callers check `hasDesktop` first, and `invoke`
// refuses without touching anything.

export type EventHandler<T = unknown> = (event: { event: string; id: number; payload: T }) => void;

export interface DesktopChannel {
  readonly id: number;
  onmessage: (message: unknown) => void;
  close(): void;
}

// The page interface as the window shell defines it (window/bridge.hpp).
export interface PageInterface {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<number>;
  unlisten(event: string, id: number): Promise<unknown>;
  onCloseRequested(handler: EventHandler): Promise<number>;
  Channel: new (onmessage: (message: unknown) => void) => DesktopChannel;
}

export const NO_DESKTOP_TEXT = "未在 Kestrova 桌面程序中运行。";

function findPageInterface(): PageInterface | null {
  const candidate = (globalThis as { __KESTROVA__?: unknown }).__KESTROVA__;
  if (typeof candidate !== "object" || candidate === null) return null;
  const page = candidate as Partial<PageInterface>;
  if (typeof page.invoke !== "function" || typeof page.listen !== "function" || typeof page.unlisten !== "function") {
    return null;
  }
  return page as PageInterface;
}

const page: PageInterface | null = findPageInterface();

export const hasDesktop: boolean = page !== null;

// Runs a desktop command: an application command by its snake_case name, a
// shell command as "plugin:<plug-in>|<command>". Rejects with the command's
// error value (a display text for the application's commands).
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  if (page === null) return Promise.reject(NO_DESKTOP_TEXT);
  return page.invoke(command, args) as Promise<T>;
}

// Subscribes to a desktop event; resolves with the function that ends the
// subscription once the shell has registered it.
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<() => void> {
  if (page === null) throw NO_DESKTOP_TEXT;
  const id = await page.listen(event, handler as EventHandler);
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    page.unlisten(event, id).catch(() => {});
  };
}

// A channel to pass among a command's arguments.
export function channel(onmessage: (message: unknown) => void): DesktopChannel {
  if (page === null) throw NO_DESKTOP_TEXT;
  return new page.Channel(onmessage);
}
