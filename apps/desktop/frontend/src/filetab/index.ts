// The file tab of a thread's files, registered as the view of the tab
// layout's "file" content; and the environment notice of the composer.

import { registerContentView } from "../workspace/contentViews";
import { FileTab } from "./FileTab";

export { EnvironmentNotice } from "./EnvironmentNotice";

export function registerFileTab(): () => void {
  return registerContentView("file", FileTab);
}
