// The math of replies (TeX through KaTeX with its style sheet), fetched with
// the first reply that may hold a formula.

import rehypeKatex from "rehype-katex";
import "katex/dist/katex.min.css";

export const rehypeMath = [[rehypeKatex, { trust: false, strict: "ignore", maxExpand: 1000, maxSize: 20, throwOnError: false }]] as const;
