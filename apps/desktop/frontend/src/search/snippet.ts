// The text of a search hit's snippet without its Markdown and HTML: image
// links go, links keep their text, tags go, the marks * # ` > | go, and runs
// of white space become one space.

export function cleanSnippet(snippet: string): string {
  return snippet
    .replace(/!\[[^\]]*\]\([^)]*\)/g, " ")
    .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/<\/?[A-Za-z][^<>]*>/g, " ")
    .replace(/[*#`>|]/g, "")
    .replace(/\s+/g, " ")
    .trim();
}

export const SEARCH_LOCATION_EVENT = "kestrova-search-location";

export interface SearchLocation {
  thread: string;
  run: string;
}

// The run that a search hit opened, noted until the thread view takes it.
let noted: SearchLocation | null = null;

export function noteSearchLocation(location: SearchLocation) {
  noted = location;
  window.dispatchEvent(new CustomEvent(SEARCH_LOCATION_EVENT, { detail: location }));
}

// The noted run of `thread`, once.
export function takeSearchLocation(thread: string): string | null {
  if (noted === null || noted.thread !== thread) return null;
  const run = noted.run;
  noted = null;
  return run;
}
