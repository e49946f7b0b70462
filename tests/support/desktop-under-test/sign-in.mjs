// Signs a desktop under test in through its own account commands, as the
// sign-in screen does: `account_send_code`, the code the fixture account
// service logged for the phone, `account_login`; the profile switch reloads
// the page, and this resolves once the reloaded page runs as the account and
// its execution environment is ready.
// The run must have been started with `accountService` (desktop.mjs).
//   await signIn(run);             // phone 13800000000
//   await signIn(run, undefined, { prepared: false });  // not waiting for the market data
//   await signIn(run, undefined, { environment: false });  // nor for the execution environment
import { until } from "./desktop.mjs";

const invokeScript =
  "const [command, args, done] = arguments;" +
  "globalThis.__KESTROVA__.invoke(command, args).then((value) => done({ ok: true, value }), (error) => done({ ok: false, error }));";

export const invokeIn = (run, command, args = {}) => run.driver.executeAsync(invokeScript, [command, args]);

// Waits until the profile's execution environment has been checked as
// "ready" (a throw-away engine ran the managed Python and uv): until then the
// desktop refuses to send. A failed check fails at once with its message.
export async function environmentReady(run, ms = 120000) {
  let failure = null;
  await until("the execution environment did not become ready", async () => {
    const answer = await invokeIn(run, "bootstrap");
    const environment = answer.ok ? answer.value.environment : null;
    if (environment?.status === "failed") failure = environment.message ?? "failed";
    return failure !== null || environment?.status === "ready";
  }, ms);
  if (failure !== null) throw new Error(`the execution environment check failed: ${failure}`);
}

export async function signIn(run, phone = "13800000000", { prepared = true, environment = true } = {}) {
  if (!run.accountService) throw new Error("signIn needs a run started with accountService");
  // The guest's application must have started: a switch during the start
  // fails the start instead of reloading the page.
  await until("the guest's application did not start", async () =>
    await run.driver.execute("return document.querySelector('[data-app=main]') !== null;"), 60000);
  const sent = await invokeIn(run, "account_send_code", { phone });
  if (!sent.ok) throw new Error(`account_send_code: ${JSON.stringify(sent.error)}`);
  const code = await run.accountService.codeFor(phone);
  await run.driver.execute("window.__beforeSignIn = true;");
  // The switch may reload the page before the answer arrives: the script's
  // frame then unloads under the driver, or its web process ends (the page
  // starts in a new one), which is no failure of the sign-in.
  let login = null;
  try {
    login = await invokeIn(run, "account_login", { challengeId: sent.value.challenge_id, code });
  } catch (error) {
    if (!/unload|no such frame|Could not parse script result/i.test(String(error?.message ?? error))) throw error;
  }
  if (login && login.ok === false) throw new Error(`account_login: ${JSON.stringify(login.error)}`);
  await until("the page did not reload as the account", async () => await run.driver.execute(
    "return window.__beforeSignIn === undefined && document.querySelector('[data-app=main]') !== null;"), 60000);
  // A new account's first market data are prepared behind a dialog of their
  // own; the desktop's sync makes them ready from the fixture data service.
  if (prepared) await until("the initial market data were not prepared", async () => await run.driver.execute(
    "return ![...document.querySelectorAll('[role=dialog]')].some((dialog) => dialog.textContent.includes('准备初始行情'));"), 120000);
  const scope = await invokeIn(run, "profile_scope");
  if (!scope.ok || scope.value === "guest") throw new Error(`still the guest after signing in: ${JSON.stringify(scope)}`);
  if (environment) await environmentReady(run);
  return scope.value;
}
