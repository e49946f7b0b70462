// A paste into the terminal, on every road text takes there as a paste (the
// keys, the middle button): it reaches the shell as one paste, inside the
// bracketed-paste markers when the shell has asked for them. Control
// characters are dropped from it first, all but tab, line feed and carriage
// return: an ESC could close the markers early and let the rest run as typed
// (ESC[201~), the other C0 controls act the moment they arrive (Ctrl+C,
// Ctrl+D), and DEL and the C1 controls (U+009B reads as ESC[) likewise. The
// rest of the text is pasted.

export const PASTE_START = "\x1b[200~";
export const PASTE_END = "\x1b[201~";
// One terminal write holds at most this many bytes of UTF-8.
export const MAX_WRITE_BYTES = 65536;

const CONTROLS = /[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]/g;

// The text without the characters a paste may not carry, its line ends as the
// Enter key sends them (a carriage return).
export function cleanPaste(text: string): string {
  return text.replace(CONTROLS, "").replace(/\r?\n/g, "\r");
}

const utf8Length = (codePoint: number) => (codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4);

// The writes of one paste, in order: the markers open the first and close the
// last, never cut, and no write is longer than `limit` bytes. Nothing when
// nothing is left to paste.
export function pasteWrites(text: string, bracketed: boolean, limit = MAX_WRITE_BYTES): string[] {
  const clean = cleanPaste(text);
  if (clean === "") return [];
  const start = bracketed ? PASTE_START : "";
  const end = bracketed ? PASTE_END : "";
  const writes: string[] = [];
  let current = start;
  let bytes = start.length;
  for (const character of clean) {
    const size = utf8Length(character.codePointAt(0)!);
    if (bytes + size > limit) {
      writes.push(current);
      current = "";
      bytes = 0;
    }
    current += character;
    bytes += size;
  }
  if (bytes + end.length > limit) {
    writes.push(current);
    current = "";
  }
  writes.push(current + end);
  return writes;
}
