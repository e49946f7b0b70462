// The SVG that reaches the page: drawn diagrams and SVG images of messages,
// each cleaned to its own profile.

import DOMPurify from "dompurify";

export const SVG_UNSHOWABLE = "SVG 无法显示";

const DIAGRAM_OPTIONS = {
  USE_PROFILES: { svg: true, svgFilters: true },
  FORBID_TAGS: ["foreignObject", "a", "image"],
  FORBID_ATTR: ["href", "xlink:href", "title"],
};

// A drawn diagram: SVG and SVG filter elements only, no foreignObject, a or
// image, no href or title attributes; each title element becomes a desc.
export function sanitiseDiagram(svg: string): DocumentFragment {
  const fragment = DOMPurify.sanitize(svg, { ...DIAGRAM_OPTIONS, RETURN_DOM_FRAGMENT: true }) as unknown as DocumentFragment;
  for (const title of [...fragment.querySelectorAll("title")]) {
    const desc = document.createElementNS("http://www.w3.org/2000/svg", "desc");
    if (title.id) desc.id = title.id;
    desc.textContent = title.textContent;
    title.replaceWith(desc);
  }
  return fragment;
}

const IMAGE_FORBIDDEN = ["script", "foreignObject", "image", "feImage", "a", "animate", "animateMotion", "animateTransform", "set"];

function utf8(bytes: Uint8Array): string {
  return new TextDecoder("utf-8").decode(bytes);
}

// The text of an SVG data address (base64 or percent-encoded).
export function svgTextOfDataAddress(address: string): string | null {
  const match = /^data:image\/svg\+xml(;[^,]*)?,(.*)$/is.exec(address);
  if (match === null) return null;
  const base64 = /;base64/i.test(match[1] ?? "");
  try {
    if (!base64) return decodeURIComponent(match[2]);
    const binary = atob(match[2]);
    return utf8(Uint8Array.from(binary, (c) => c.charCodeAt(0)));
  } catch {
    return null;
  }
}

// An SVG image as a UTF-8 data address: SVG and filter profiles plus use,
// without scripts, foreign content, images, links or animation; only "#"
// references survive. Throws "SVG 无法显示" when no svg root is left.
export function sanitiseSvgImage(svg: string): string {
  const clean = DOMPurify.sanitize(svg, {
    USE_PROFILES: { svg: true, svgFilters: true },
    ADD_TAGS: ["use"],
    FORBID_TAGS: IMAGE_FORBIDDEN,
    RETURN_DOM_FRAGMENT: true,
  }) as unknown as DocumentFragment;
  const roots = [...clean.children];
  const root = roots.length === 1 ? roots[0] : null;
  if (root === null || root.localName !== "svg") throw new Error(SVG_UNSHOWABLE);
  for (const element of [root, ...root.querySelectorAll("*")]) {
    for (const attribute of [...element.attributes]) {
      const name = attribute.name.toLowerCase();
      if ((name === "href" || name === "xlink:href") && !attribute.value.trim().startsWith("#")) element.removeAttributeNode(attribute);
    }
  }
  if (!root.getAttribute("xmlns")) root.setAttribute("xmlns", "http://www.w3.org/2000/svg");
  const text = new XMLSerializer().serializeToString(root);
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(text)}`;
}
