// The file tab of a thread's files and the tab of a publication's files,
// registered as the views of the tab layout's "file" and "publication-file"
// contents; and the environment notice of the composer.

import { registerContentView } from "../workspace/contentViews";
import { FileTab } from "./FileTab";
import { PublicationFileTab, setQuoter, type Quoter } from "./PublicationFileTab";

export { EnvironmentNotice } from "./EnvironmentNotice";

// `quote` stages a quoted passage of a publication file in the composer.
export function registerFileTab(quote?: Quoter): () => void {
  setQuoter(quote ?? null);
  const file = registerContentView("file", FileTab);
  const publication = registerContentView("publication-file", PublicationFileTab);
  return () => {
    file();
    publication();
    setQuoter(null);
  };
}
