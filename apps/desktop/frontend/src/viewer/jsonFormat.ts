// The JSON formatter of the code view: two spaces per level, one value per
// line, with three limits (the input's size, the nesting depth and the
// output's size) beyond which the text keeps its own layout.

export const JSON_INPUT_LIMIT = 100000;
export const JSON_DEPTH_LIMIT = 100;
export const JSON_OUTPUT_LIMIT = 500000;
export const JSON_TOO_LARGE = "文件较大，已保留原始排版。";
export const JSON_INVALID = "JSON 格式无效，已显示原始内容。";
export const JSON_TOO_COMPLEX = "JSON 内容过于复杂，已保留原始排版。";

export interface FormattedJson {
  text: string;
  formatted: boolean;
  // Why the text kept its layout ("" when formatted).
  notice: string;
}

const TOKEN = /"(?:[^"\\]|\\.)*"|[{}[\],:]|[^\s{}[\],:"]+/gy;

export function formatJson(source: string): FormattedJson {
  const raw = (notice: string): FormattedJson => ({ text: source, formatted: false, notice });
  if (source.length > JSON_INPUT_LIMIT) return raw(JSON_TOO_LARGE);
  try {
    JSON.parse(source);
  } catch {
    return raw(JSON_INVALID);
  }
  const tokens: string[] = [];
  TOKEN.lastIndex = 0;
  let at = 0;
  while (at < source.length) {
    const space = /\s+/y;
    space.lastIndex = at;
    if (space.test(source)) {
      at = space.lastIndex;
      continue;
    }
    TOKEN.lastIndex = at;
    const match = TOKEN.exec(source);
    if (!match) return raw(JSON_INVALID);
    tokens.push(match[0]);
    at = TOKEN.lastIndex;
  }
  let out = "";
  let depth = 0;
  const newline = () => "\n" + "  ".repeat(depth);
  for (let index = 0; index < tokens.length; index += 1) {
    const token = tokens[index];
    const next = tokens[index + 1];
    const previous = tokens[index - 1];
    if (token === "{" || token === "[") {
      depth += 1;
      if (depth > JSON_DEPTH_LIMIT) return raw(JSON_TOO_COMPLEX);
      out += token;
      if (next !== "}" && next !== "]") out += newline();
    } else if (token === "}" || token === "]") {
      depth -= 1;
      if (previous !== "{" && previous !== "[") out += newline();
      out += token;
    } else if (token === ",") {
      out += "," + newline();
    } else if (token === ":") {
      out += ": ";
    } else {
      out += token;
    }
    if (out.length > JSON_OUTPUT_LIMIT) return raw(JSON_TOO_COMPLEX);
  }
  return { text: out, formatted: true, notice: "" };
}
