// One `data_reconcile` whenever the signed-in account id becomes known
// (mounted inside the account provider); its failures are the status's
// business, shown by the controls.

import { useEffect } from "react";
import { call, currentScope } from "../common/commands";
import { hasDesktop } from "../common/desktop";
import { useAccount } from "../account/AccountProvider";

const reconciled = new Set<string>();

export function ReconcileOnSignIn() {
  const id = useAccount().session?.account.id ?? null;
  useEffect(() => {
    // Right after a sign-in the page still belongs to the guest until it reloads.
    if (id === null || !hasDesktop || currentScope() === "guest" || reconciled.has(id)) return;
    reconciled.add(id);
    call("data_reconcile").catch(() => {});
  }, [id]);
  return null;
}
