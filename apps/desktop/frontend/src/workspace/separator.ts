// The keys of a vertical separator: the arrows move it by a step (a large
// one with Shift), Home and End to its ends. The position a key asks for,
// or null for any other key.
export function separatorKeyTarget(event: { key: string; shiftKey: boolean }, value: number, min: number, max: number,
                                   step: number, largeStep: number): number | null {
  const by = event.shiftKey ? largeStep : step;
  if (event.key === "ArrowLeft") return value - by;
  if (event.key === "ArrowRight") return value + by;
  if (event.key === "Home") return min;
  if (event.key === "End") return max;
  return null;
}
