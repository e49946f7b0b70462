// Hands the purchase pages to the account page; their code is fetched when
// the account page first shows one.

import { registerCommercePages } from "../account/subPages";

registerCommercePages(() => import("./pages"));
