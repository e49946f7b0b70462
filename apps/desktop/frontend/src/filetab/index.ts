// The file tab of a thread's files and the tab of a publication's files,
// registered as the views of the tab layout's "file" and "publication-file"
// contents; and the environment notice of the composer.

import { registerContentView } from "../workspace/contentViews";
import { FileTab } from "./FileTab";
import { PublicationFileTab } from "./PublicationFileTab";

export { EnvironmentNotice } from "./EnvironmentNotice";

export function registerFileTab(): () => void {
  const file = registerContentView("file", FileTab);
  const publication = registerContentView("publication-file", PublicationFileTab);
  return () => {
    file();
    publication();
  };
}
