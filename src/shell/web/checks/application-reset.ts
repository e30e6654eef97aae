// Application reset with a real restart. The first run (no reset result yet)
// leaves marks in the page's local storage and IndexedDB, checks the seeded
// connection and asks for the full reset; the program ends and its reset worker
// starts it again with the same switches. The run in the relaunched program
// finds the reset result and checks that the page storage (IndexedDB too) is
// gone, the connection list is empty, and the new web view works. Only that run
// reports: the first one ends with the process, unless it fails first.
import { byText, element, rpc, runSuite, skipOnboarding, sleep, state, waitFor, type Run } from "./lib/window-checks";

const markKey = "qel-check.reset-mark";
const database = "qel-check-reset";

interface ResetResult {
  status?: string;
  backupPath?: string;
  noticeSeen?: boolean;
}

function request<T>(open: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    open.onsuccess = () => resolve(open.result);
    open.onerror = () => reject(open.error ?? new Error("IndexedDB request failed"));
  });
}

// Opens the database; `existed` tells whether it was there before this open.
async function openDatabase(): Promise<{ db: IDBDatabase; existed: boolean }> {
  let existed = true;
  const opening = indexedDB.open(database, 1);
  opening.onupgradeneeded = (event) => {
    existed = event.oldVersion !== 0;
    if (!opening.result.objectStoreNames.contains("marks")) opening.result.createObjectStore("marks");
  };
  const db = await request(opening);
  return { db, existed };
}

async function connections(): Promise<unknown[]> {
  const answer = await rpc<{ connections?: unknown }>("getProviders");
  if (!Array.isArray(answer?.connections)) throw new Error(`getProviders answered no connection list: ${JSON.stringify(answer)}`);
  return answer.connections;
}

async function writeMarks(): Promise<void> {
  localStorage.setItem(markKey, "before-reset");
  const { db } = await openDatabase();
  const writing = db.transaction("marks", "readwrite");
  writing.objectStore("marks").put("before-reset", "mark");
  await new Promise<void>((resolve, reject) => {
    writing.oncomplete = () => resolve();
    writing.onerror = () => reject(writing.error ?? new Error("IndexedDB write failed"));
  });
  db.close();
}

async function readMark(): Promise<unknown> {
  const { db, existed } = await openDatabase();
  try {
    if (!existed) return undefined;
    return await request(db.transaction("marks", "readonly").objectStore("marks").get("mark"));
  } finally {
    db.close();
  }
}

async function beforeReset(run: Run): Promise<void> {
  run.stage = "before-reset";
  await skipOnboarding();
  const providers = await connections();
  run.expect("重置前：已有一个模型服务", providers.length > 0, providers);
  await writeMarks();
  run.expect("重置前：页面存储可写", localStorage.getItem(markKey) === "before-reset");
  run.expect("重置前：IndexedDB 可写", (await readMark()) === "before-reset");
  run.expect("重置前：还没有重置记录", (await rpc("getApplicationResetResult")) === null);
  run.progress("resetting");
  const answer = await rpc<{ backupPath?: unknown; restarting?: unknown }>("resetApplication", { resetClientConfigs: false });
  run.expect("重置开始并将重启", answer?.restarting === true && typeof answer.backupPath === "string", answer);
  run.progress("restarting");
  // The program ends for the reset; were it still running after this, the reset failed.
  await sleep(90000);
  throw new Error("the program did not end for the reset");
}

async function afterReset(run: Run, result: ResetResult): Promise<void> {
  run.stage = "after-reset";
  run.expect("重启后：重置已完成", result.status === "completed", result);
  run.expect("重启后：重置记录指向备份", typeof result.backupPath === "string" && result.backupPath.length > 0, result);
  run.expect("重启后：本地存储已清空", localStorage.getItem(markKey) === null, localStorage.getItem(markKey));
  run.expect("重启后：IndexedDB 已清空", (await readMark()) === undefined);
  indexedDB.deleteDatabase(database);
  const providers = await connections();
  run.expect("重启后：模型服务列表为空", providers.length === 0, providers);

  // The relaunched page works: it shows the reset result and the first-start onboarding.
  const dialog = await run.eventually("重启后：页面显示重置完成", () => {
    const found = element("[role='alertdialog']");
    return found?.textContent?.includes("重置完成") ? found : null;
  }, 60000);
  void dialog;
  const onward = byText("[role='alertdialog'] button", "继续");
  if (!onward) throw new Error("the reset result has no 继续 button");
  onward.click();
  await run.eventually("重启后：重置结果已确认", async () => (await rpc<ResetResult | null>("getApplicationResetResult"))?.noticeSeen === true);
  await run.eventually("重启后：新手引导重新出现", () => element(".qv-onboarding") ?? element(".qv-tour"), 60000);
  await skipOnboarding();
  run.expect("重启后：界面操作可用", typeof (await state()).readiness !== "undefined", await state());
  run.progress("done");
}

async function body(run: Run): Promise<void> {
  await waitFor("the page", () => element("#captureBtn") ?? element(".qv-onboarding"), 60000);
  const result = await rpc<ResetResult | null>("getApplicationResetResult");
  if (result === null) await beforeReset(run);
  else await afterReset(run, result);
}

runSuite("application-reset", 300000, body);
