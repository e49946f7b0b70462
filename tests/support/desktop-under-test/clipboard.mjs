// The display's clipboard held by the tests' clipboard owner
// (tests/support/clipboard-owner: --text, --image or --offer): resolves with
// the owner once it holds the clipboard; it keeps it until another program
// takes the selection or it is killed.
//   const owner = await holdClipboard(clipboardOwner, run, ["--text", "问题"]);

import { spawn } from "node:child_process";

export async function holdClipboard(program, run, args) {
  const owner = spawn(program, args, { env: run.env, stdio: ["ignore", "pipe", "inherit"] });
  await new Promise((resolve, reject) => {
    let seen = "";
    owner.stdout.on("data", (chunk) => {
      seen += chunk;
      if (seen.includes("READY")) resolve();
    });
    owner.once("exit", () => reject(new Error("the clipboard owner ended before it held the clipboard")));
  });
  return owner;
}
