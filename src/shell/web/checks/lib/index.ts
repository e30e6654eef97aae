// Shared helpers of the check scripts; each suite imports what it needs and is
// built into one self-contained script.
export { host, messageOf, progress, report, rpc } from "./host";
export type { CheckHost } from "./host";
export { sleep, waitFor, waitForElement, waitForText } from "./wait";
export type { WaitOptions } from "./wait";
export { buildReport, CheckFailure, Checks, runSuite } from "./recorder";
export type { Evidence, SuiteReport } from "./recorder";
