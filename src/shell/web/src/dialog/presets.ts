// The provider presets: the rows the connection editor starts from. The key
// page of a preset is its id in the setup-website map, never an address here.
export type Adapter = "responses" | "chat-completions" | "anthropic-messages" | "auto";

export interface ProviderPreset {
  id: string;
  label: string;
  displayName: string;
  baseUrl: string;
  adapter: Adapter;
  icon?: string;
  providerPreset?: string;
  codingPlan?: boolean;
  local?: boolean;
  hidden?: boolean;
}

const row = (id: string, label: string, displayName: string, adapter: Adapter, baseUrl: string,
  extra: Partial<ProviderPreset> = {}): ProviderPreset => ({ id, label, displayName, adapter, baseUrl, ...extra });

export const providerPresets: readonly ProviderPreset[] = [
  row("deepseek", "DeepSeek", "DeepSeek", "responses", "https://api.deepseek.com"),
  row("qwen", "千问", "Qwen", "responses", "https://dashscope.aliyuncs.com/compatible-mode/v1"),
  row("ark", "火山方舟", "Volcengine-Ark", "responses", "https://ark.cn-beijing.volces.com/api/v3", { providerPreset: "volcengine-ark" }),
  row("zhipu", "智谱 GLM", "Zhipu", "chat-completions", "https://open.bigmodel.cn/api/paas/v4"),
  row("kimi", "Kimi", "Kimi", "responses", "https://api.moonshot.cn/v1"),
  row("minimax", "MiniMax", "MiniMax", "chat-completions", "https://api.minimaxi.com/v1"),
  row("tencent", "腾讯 TokenHub", "Tencent-TokenHub", "chat-completions", "https://tokenhub.tencentmaas.com/v1"),
  row("openai-api", "OpenAI", "OpenAI_API", "responses", "https://api.openai.com/v1", { icon: "chatgpt" }),
  row("anthropic", "Anthropic", "Anthropic", "anthropic-messages", "https://api.anthropic.com/v1", { icon: "claude" }),
  row("siliconflow", "硅基流动", "SiliconFlow", "chat-completions", "https://api.siliconflow.cn/v1"),
  row("groq", "Groq", "Groq", "chat-completions", "https://api.groq.com/openai/v1"),
  row("mistral", "Mistral", "Mistral", "chat-completions", "https://api.mistral.ai/v1"),
  row("xai", "xAI", "xAI", "responses", "https://api.x.ai/v1"),
  row("qwen-coding", "百炼 Coding Plan", "Bailian_Coding", "chat-completions", "https://coding.dashscope.aliyuncs.com/v1",
    { icon: "qwen", providerPreset: "qwen-coding-plan", codingPlan: true }),
  row("zhipu-coding", "智谱 Coding Plan", "GLM_Coding", "responses", "https://open.bigmodel.cn/api/v1",
    { icon: "zhipu", providerPreset: "zhipu-coding-plan", codingPlan: true }),
  row("gemini", "Gemini", "Gemini", "chat-completions", "https://generativelanguage.googleapis.com/v1beta/openai"),
  row("openrouter", "OpenRouter", "OpenRouter", "chat-completions", "https://openrouter.ai/api/v1"),
  row("together", "Together AI", "Together", "chat-completions", "https://api.together.xyz/v1"),
  row("fireworks", "Fireworks AI", "Fireworks", "chat-completions", "https://api.fireworks.ai/inference/v1"),
  row("nvidia", "NVIDIA NIM", "NVIDIA", "chat-completions", "https://integrate.api.nvidia.com/v1"),
  row("cerebras", "Cerebras", "Cerebras", "chat-completions", "https://api.cerebras.ai/v1"),
  row("perplexity", "Perplexity", "Perplexity", "chat-completions", "https://api.perplexity.ai/router/v1"),
  row("huggingface", "Hugging Face", "HuggingFace", "chat-completions", "https://router.huggingface.co/v1"),
  row("stepfun", "阶跃星辰", "StepFun", "chat-completions", "https://api.stepfun.com/v1"),
  row("zai", "Z.AI", "ZAI", "chat-completions", "https://api.z.ai/api/paas/v4"),
  row("kimi-coding", "Kimi Code", "Kimi_Code", "responses", "https://api.kimi.com/coding/v1",
    { icon: "kimi", providerPreset: "kimi-coding-plan", codingPlan: true }),
  row("minimax-coding", "MiniMax M Plan", "MiniMax_M_Plan", "chat-completions", "https://api.minimax.io/v1",
    { icon: "minimax", providerPreset: "minimax-coding-plan", codingPlan: true }),
  row("zai-coding", "Z.AI Coding Plan", "ZAI_Coding", "responses", "https://api.z.ai/api/v1",
    { icon: "zai", providerPreset: "zai-coding-plan", codingPlan: true }),
  row("ollama", "Ollama", "Ollama", "chat-completions", "http://127.0.0.1:11434/v1", { providerPreset: "local-ollama", local: true }),
  row("lmstudio", "LM Studio", "LM_Studio", "responses", "http://127.0.0.1:1234/v1", { providerPreset: "local-lmstudio", local: true }),
  row("llamacpp", "llama.cpp", "llama_cpp", "chat-completions", "http://127.0.0.1:8080/v1",
    { providerPreset: "local-llamacpp", local: true, hidden: true }),
  row("vllm", "vLLM", "vLLM", "chat-completions", "http://127.0.0.1:8000/v1", { providerPreset: "local-vllm", local: true, hidden: true }),
  row("localai", "LocalAI", "LocalAI", "chat-completions", "http://127.0.0.1:8080/v1",
    { providerPreset: "local-localai", local: true, hidden: true }),
];

export const visiblePresets = providerPresets.filter((preset) => !preset.hidden);
export const presetById = (id: string) => providerPresets.find((preset) => preset.id === id);
export const presetMark = (preset: ProviderPreset) => preset.icon ?? preset.id;
