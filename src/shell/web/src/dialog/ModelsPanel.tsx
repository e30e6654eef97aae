// The models of a saved connection, each with a one-request test.
import { useEffect, useRef, useState } from "preact/hooks";
import { RefreshCw } from "lucide-preact";
import { Tooltip } from "../components/Tooltip";
import { translate, useLanguage } from "../i18n";
import { failureText, generalFamily } from "../notices/notices";
import { catalogFamily, isChatModel, testText, uniqueModels, type CatalogEntry, type Connection, type TestAnswer } from "./rules";
import { ops } from "./common";

const filterThreshold = 12;

type Outcome = { passed: true } | { passed: false; text: string; suffix: string };

export function ModelsPanel(props: { connection: Connection; dirty: boolean }) {
  useLanguage();
  const { connection } = props;
  const [models, setModels] = useState<CatalogEntry[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [filter, setFilter] = useState("");
  const [testing, setTesting] = useState<string | null>(null);
  const [outcomes, setOutcomes] = useState<Record<string, Outcome>>({});
  const [refusal, setRefusal] = useState(false);
  const generation = useRef(0);

  const load = async (refresh: boolean) => {
    const mine = ++generation.current;
    setLoading(true);
    try {
      const answer = await ops().fetchProviderModels({ providerId: connection.id, refresh });
      if (mine !== generation.current) return;
      setModels(uniqueModels(Array.isArray(answer) ? answer : []));
      setFailure(null);
    } catch (error) {
      if (mine !== generation.current) return;
      setFailure(catalogFamily(failureText(error)) ?? generalFamily(error, "模型目录刷新失败。请检查模型服务地址、访问密钥或网络后重试；服务选择仍已保存。"));
    } finally {
      if (mine === generation.current) setLoading(false);
    }
  };
  const defaultModel = connection.codexModel || connection.claudeModels?.sonnet || "";
  useEffect(() => {
    void load(true);
  }, [connection.id, connection.baseUrl, connection.bearerToken, connection.adapter, defaultModel]);
  useEffect(() => {
    const onMetadata = () => void load(false);
    window.addEventListener("qelvask:metadata-changed", onMetadata);
    return () => window.removeEventListener("qelvask:metadata-changed", onMetadata);
  }, [connection.id]);

  const chat = (models ?? []).filter(isChatModel);
  const rows: { id: string; outside: boolean }[] = chat.map((entry) => ({ id: entry.id, outside: false }));
  if (defaultModel && !chat.some((entry) => entry.id === defaultModel)) rows.unshift({ id: defaultModel, outside: true });
  const needle = filter.trim().toLowerCase();
  const shown = rows.length > filterThreshold && needle ? rows.filter((row) => row.id.toLowerCase().includes(needle)) : rows;

  const test = async (model: string) => {
    if (testing) return;
    if (props.dirty) {
      setRefusal(true);
      return;
    }
    setRefusal(false);
    setTesting(model);
    let answer: TestAnswer;
    try {
      answer = (await ops().validateProvider({ providerId: connection.id, model })) ?? {};
    } catch {
      answer = { status: "unavailable" };
    }
    setTesting(null);
    if (answer.status === "stale") return;
    setOutcomes((all) => ({
      ...all,
      [model]: answer.status === "valid" ? { passed: true } : { passed: false, ...testText(answer) },
    }));
  };

  const status = loading ? translate("正在读取…") : models ? translate("{0} 个模型", chat.length) : translate("模型列表");
  return (
    <section class="qv-models" aria-label={translate("模型")}>
      <div class="qv-row">
        <span class="qv-muted" role="status">{status}</span>
        <button type="button" class="qv-icon-button" aria-label={translate("刷新模型列表")} title={translate("刷新模型列表")}
          disabled={loading} onClick={() => void load(true)}>
          <RefreshCw size={14} aria-hidden="true" />
        </button>
      </div>
      {failure ? <p class="qv-field-problem" role="alert">{translate(failure)}</p> : null}
      {refusal ? <p class="qv-field-problem" role="alert">{translate("请先保存修改，再进行测试")}</p> : null}
      {rows.length > filterThreshold ? (
        <input type="search" class="qv-filter" aria-label={translate("筛选模型")} placeholder={translate("筛选模型")} value={filter}
          onInput={(event) => setFilter(event.currentTarget.value)} />
      ) : null}
      {shown.length === 0 && !loading ? (
        <p class="qv-muted">{translate(needle && rows.length > filterThreshold ? "没有匹配的模型" : "此服务未公开模型列表")}</p>
      ) : (
        <ul class="qv-model-list">
          {shown.map((row) => {
            const outcome = outcomes[row.id];
            return (
              <li key={row.id} data-model={row.id}>
                <code>{row.id}</code>
                {row.outside ? <span class="qv-badge">{translate("不在目录")}</span> : null}
                <span class="qv-spacer" />
                {outcome?.passed ? (
                  <Tooltip text={translate("模型请求通过")}>
                    <span class="qv-test-result" data-passed="true">{translate("可用")}</span>
                  </Tooltip>
                ) : outcome ? (
                  <span class="qv-test-result" data-passed="false">{translate(outcome.text) + outcome.suffix}</span>
                ) : null}
                <Tooltip text={translate("测试模型不会改变默认模型")}>
                  <button type="button" aria-label={translate("测试模型 {0}", row.id)} disabled={testing !== null && testing !== row.id}
                    onClick={() => void test(row.id)}>
                    {translate(testing === row.id ? "测试中…" : "测试")}
                  </button>
                </Tooltip>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
