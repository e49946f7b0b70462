// A sentence that wraps only between words. Chinese writes no spaces
// between words, so a browser may end a line between any two characters
// and split a word ("可复 / 制手册"). Here each Chinese word (as the window's
// own word breaks find it) is kept whole on its line; a word of one
// character goes with the word before it, since the word breaks split some
// words into single characters ("链 / 接", "市 / 值") and a line that starts
// with one reads as a split word; so does a sentence's last word of one
// character after a mark or a space, so that its last line never holds one
// lone character. A run longer than WORD_LIMIT characters, and any word
// without a Chinese character (Latin words, numbers, paths), wraps as the
// browser wraps it, so that nothing wider than a narrow line is held on one.
// (The page is built on its own from its release, so it has its own copy of
// the window's rule.)

import { useMemo } from "react";

export const WORD_LIMIT = 6;

type Piece = string | { kept: string };

const HAN = /\p{Script=Han}/u;
const length = (text: string) => [...text].length;

let segmenter: Intl.Segmenter | null | undefined;
function words(text: string): { segment: string; isWordLike?: boolean }[] | null {
  if (segmenter === undefined) {
    segmenter = typeof Intl.Segmenter === "function" ? new Intl.Segmenter("zh", { granularity: "word" }) : null;
  }
  return segmenter === null ? null : [...segmenter.segment(text)];
}

interface Unit {
  text: string;
  word: boolean;
}

// The text in pieces: plain text, and the runs kept on one line.
export function wordPieces(text: string): Piece[] {
  const segments = words(text);
  if (segments === null) return [text];
  const units: Unit[] = [];
  for (const { segment, isWordLike } of segments) {
    const last = units.at(-1);
    if (isWordLike && HAN.test(segment) && length(segment) === 1 && last?.word && length(last.text) < WORD_LIMIT) last.text += segment;
    else units.push({ text: segment, word: isWordLike === true });
  }
  // A last word of one character after a mark or a space goes with the
  // word before them.
  let tail = units.length;
  const last = units.findLastIndex((unit) => unit.word);
  if (last >= 0 && length(units[last].text) === 1 && HAN.test(units[last].text)) {
    const before = units.slice(0, last).findLastIndex((unit) => unit.word);
    if (before >= 0) tail = before;
  }
  const end = units.slice(tail).map((unit) => unit.text).join("");
  const glued = tail < units.length && length(end) <= WORD_LIMIT;
  const pieces: Piece[] = [];
  for (const unit of glued ? units.slice(0, tail) : units) {
    if (HAN.test(unit.text) && length(unit.text) > 1 && length(unit.text) <= WORD_LIMIT) pieces.push({ kept: unit.text });
    else if (typeof pieces.at(-1) === "string") pieces[pieces.length - 1] += unit.text;
    else pieces.push(unit.text);
  }
  if (glued) pieces.push({ kept: end });
  return pieces;
}

export function WordWrap({ text }: { text: string }) {
  const pieces = useMemo(() => wordPieces(text), [text]);
  return (
    <>
      {pieces.map((piece, index) => (typeof piece === "string" ? piece : <span key={index} className="kept-word">{piece.kept}</span>))}
    </>
  );
}
