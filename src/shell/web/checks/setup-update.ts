// The installed-update suite needs a copy of the program installed by its setup
// program and registered as such; a Linux build is only ever a portable copy,
// so this suite can only say why it cannot run.
import { rpc, runSuite } from "./lib";

void runSuite("installed-update", async (checks) => {
  const context = await checks.check("setup context answers", () => rpc<{ update?: unknown }>("smokeSetupContext"));
  checks.evidence.setupUpdate = context.update === true;
  throw new Error(
    "an installed setup copy is needed: this Linux build runs only as a portable copy with no registered setup installation, " +
      "so the setup update cannot be downloaded, installed or restarted into",
  );
});
