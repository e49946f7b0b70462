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
