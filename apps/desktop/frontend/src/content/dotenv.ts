// A grammar for ".env" files: "#" comments, a leading "export", the name
// before "=", and a value to the line end with backslash escapes, quoted
// strings and "$NAME" or "${NAME}" variables.

import type { HLJSApi, Language } from "highlight.js";

export function dotenvGrammar(hljs: HLJSApi): Language {
  const variable = { scope: "variable", match: /\$(?:\{[A-Za-z_][A-Za-z0-9_]*\}|[A-Za-z_][A-Za-z0-9_]*)/ };
  const escape = hljs.BACKSLASH_ESCAPE;
  return {
    name: ".env",
    contains: [
      { scope: "comment", begin: /^[ \t]*#/, end: /$/ },
      { scope: "keyword", match: /^[ \t]*export(?=[ \t])/ },
      { scope: "attr", match: /[A-Za-z_][A-Za-z0-9_.-]*(?=[ \t]*=)/ },
      {
        begin: /=/,
        end: /$/,
        contains: [
          escape,
          { scope: "string", begin: /"/, end: /"/, contains: [escape, variable] },
          { scope: "string", begin: /'/, end: /'/ },
          variable,
        ],
      },
    ],
  };
}
