// A chosen avatar file to the picture the service keeps: a PNG, JPEG or WebP
// of at most 5 MB, its centred square scaled to 256 × 256 and written as a
// PNG data URL.

export const AVATAR_SIZE = 256;
export const AVATAR_MAX_BYTES = 5242880;
export const AVATAR_TYPES = ["image/png", "image/jpeg", "image/webp"];
export const AVATAR_REFUSED = "请选择不超过 5 MB 的 PNG、JPEG 或 WebP 图片。";
export const AVATAR_UNREADABLE = "无法读取图片，请选择有效的 PNG、JPEG 或 WebP 图片。";
export const AVATAR_NO_CANVAS = "无法处理头像图片。";

export class AvatarError extends Error {}

// Decoded without a URL of the file: the page's policy allows no blob: pictures.
async function decode(file: Blob): Promise<ImageBitmap> {
  if (typeof createImageBitmap !== "function") throw new AvatarError(AVATAR_UNREADABLE);
  try {
    return await createImageBitmap(file);
  } catch {
    throw new AvatarError(AVATAR_UNREADABLE);
  }
}

export async function avatarFromFile(file: File): Promise<string> {
  if (!AVATAR_TYPES.includes(file.type) || file.size > AVATAR_MAX_BYTES) throw new AvatarError(AVATAR_REFUSED);
  const bitmap = await decode(file);
  try {
    const canvas = document.createElement("canvas");
    canvas.width = AVATAR_SIZE;
    canvas.height = AVATAR_SIZE;
    const context = canvas.getContext("2d");
    if (context === null) throw new AvatarError(AVATAR_NO_CANVAS);
    const side = Math.min(bitmap.width, bitmap.height);
    const left = (bitmap.width - side) / 2;
    const top = (bitmap.height - side) / 2;
    context.imageSmoothingQuality = "high";
    context.drawImage(bitmap, left, top, side, side, 0, 0, AVATAR_SIZE, AVATAR_SIZE);
    return canvas.toDataURL("image/png");
  } finally {
    bitmap.close();
  }
}
