// Amounts of the model wallet: integers in millionths of a yuan.

const pad = (value: number, width: number) => String(value).padStart(width, "0");

// Yuan with exactly two decimals, rounded to the cent: "1.50", "-0.05".
export function yuanText(micro: number): string {
  const cents = Math.round(Math.abs(micro) / 10000);
  const sign = micro < 0 && cents > 0 ? "-" : "";
  return `${sign}${Math.floor(cents / 100)}.${pad(cents % 100, 2)}`;
}

// Yuan with two to six decimals: "1.20", "0.000125".
export function exactYuanText(micro: number): string {
  const whole = Math.round(Math.abs(micro));
  const sign = micro < 0 && whole > 0 ? "-" : "";
  const fraction = pad(whole % 1000000, 6).replace(/0{1,4}$/, "");
  return `${sign}${Math.floor(whole / 1000000)}.${fraction.padEnd(2, "0")}`;
}

// The money text: amounts below a cent show as such; small debts keep six
// decimals; everything else two, the sign after the yuan mark.
export function moneyText(micro: number): string {
  if (micro > 0 && micro < 10000) return "< ¥0.01";
  if (micro < 0 && micro > -10000) return `-¥0.${pad(Math.abs(Math.round(micro)), 6)}`;
  return `¥${yuanText(micro)}`;
}

// Millions of tokens with three decimals.
export const tokenMillions = (tokens: number): string => (tokens / 1000000).toFixed(3);
