// The product's mark: two letter shapes in an 80 x 88 box, the first in the
// text colour, the second in the accent colour. The same shapes make the
// window icon, the word mark and the loading mark.

export const MARK_WIDTH = 80;
export const MARK_HEIGHT = 88;
export const MARK_FIRST = "M6 8h14v30L46 8h17L34 40l22 40H40L20 50v30H6z";
export const MARK_SECOND = "M52 54h8.5l5.5 15.5L71.5 54H80l-10 26h-8z";

export function MarkShapes() {
  return (
    <>
      <path className="mark-first" d={MARK_FIRST} />
      <path className="mark-second" d={MARK_SECOND} />
    </>
  );
}
