// The records the back end exchanges with the UI, with their JSON keys as
// they travel (snake_case), and the shape of the `api` object.

export type Role = "system" | "user" | "assistant" | "tool";
export type ApprovalMode = "ask_all" | "ask_changes" | "ask_critical" | "auto";
export type Decision = "allow" | "always" | "deny";
export type SearchProvider = "auto" | "ollama" | "tavily" | "brave" | "searxng";
export type Category = "code" | "math_reasoning" | "creative" | "summarize_extract" | "general";

export interface ModelRef {
  provider_id: string;
  model: string;
}

export interface Classification {
  category: Category;
  complexity: number;
  [key: string]: unknown;
}

export interface RouteDecision {
  chosen: ModelRef;
  chosen_name: string;
  fallbacks: ModelRef[];
  classification: Classification | null;
  reason: string;
  pinned: boolean;
}

export interface ToolCall {
  id: string;
  name: string;
  input: unknown;
}

export type RunStep =
  | { kind: "text"; text: string }
  | { kind: "tool"; call: ToolCall; output: string; is_error: boolean; denied?: boolean };

export interface StoredMessage {
  id: number;
  role: Role;
  content: string;
  images: string[];
  model: string | null;
  route?: RouteDecision | null;
  steps?: RunStep[];
  created_at: number;
}

export interface ChatSummary {
  id: string;
  title: string;
  updated_at: number;
  agent_id: string;
  preview?: string;
  preview_role?: Role;
  approval_mode: ApprovalMode | null;
}

export interface Agent {
  id: string;
  name: string;
  role: string;
  description: string;
  instructions: string;
  avatar: string;
  color: string;
  model: ModelRef | null;
  tools: string[];
  auto_approve: string[];
  workspace: string;
  department: string;
  created_at: number;
}

export interface Settings {
  disabled_providers: string[];
  disabled_models: string[];
  prefer_local?: boolean;
  category_preferences?: Partial<Record<Category, string[]>>;
  approval_mode?: ApprovalMode;
  compress_after_tokens?: number;
  compression_model?: ModelRef | null;
  search_provider?: SearchProvider;
  searxng_url?: string | null;
  [key: string]: unknown;
}

export interface ProviderStatus {
  online: boolean;
  latency_ms: number | null;
  error: string | null;
}

export interface ModelView {
  provider_id: string;
  model: string;
  display_name: string;
  caps: { vision: boolean; tools: boolean; thinking: boolean; context_len: number | null };
  locality: "local" | "remote" | "cloud";
  params_b: number | null;
  size_bytes: number | null;
  loaded: boolean;
  enabled: boolean;
  last_error: string | null;
}

export type ProviderConfig = { kind: string; id: string; label: string; [key: string]: unknown };

export interface Connection {
  config: ProviderConfig;
  kind: string;
  label: string;
  enabled: boolean;
  has_secret: boolean;
  status: ProviderStatus;
  models: ModelView[];
  note: string | null;
}

export interface Meta {
  classifiers: string[];
  openai_presets: { name: string; base_url: string }[];
  workspaces_root: string;
  search_keys: string[];
  search_chain: string[];
}

export interface Chunk {
  seq: number;
  first_msg: number;
  last_msg: number;
  messages: number;
  title: string;
  summary: string;
  created_at: number;
}

export type Schedule = { kind: "daily"; time: string; days?: number[] } | { kind: "interval"; minutes: number };

export interface Routine {
  id: string;
  agent_id: string;
  name: string;
  prompt: string;
  schedule: Schedule;
  enabled: boolean;
  chat_id: string | null;
  last_run: number | null;
  last_status: string | null;
  next_run: number | null;
  created_at: number;
}

export interface PluginConfig {
  id: string;
  name: string;
  command: string;
  args: string[];
  env: Record<string, string>;
  enabled: boolean;
}

export interface ToolSpec {
  name: string;
  description: string;
  input_schema: unknown;
}

export interface OrvixAccountView {
  signed_in: boolean;
  email: string | null;
  workspaces: { id: string; name: string; role: string }[];
  workspace_id: string | null;
  expires_at: number | null;
  login_pending: boolean;
  login_error: string | null;
  console_url: string;
}

export interface OrvixDeploymentView {
  id: string;
  name: string;
  model: string;
  served_model: string | null;
  status: string;
  endpoint_url: string | null;
  region: string | null;
  allowlist: string[];
  api_key_prefix: string | null;
  created_at: number | null;
  connection_id: string | null;
}

export interface Attachment {
  name: string;
  data: string;
}

export type ChatEvent =
  | { type: "routed"; decision: RouteDecision }
  | { type: "delta"; text: string }
  | { type: "thinking"; text: string }
  | { type: "fallback"; from: ModelRef; to: ModelRef; error: string }
  | { type: "tool_call"; call: ToolCall }
  | { type: "tool_approval"; call_id: string }
  | { type: "tool_result"; call_id: string; output: string; is_error: boolean }
  | { type: "notice"; message: string }
  | { type: "memory"; chunks: number; compressing: boolean }
  | { type: "done"; input_tokens: number | null; output_tokens: number | null }
  | { type: "error"; message: string };

export type EventHandler = (event: ChatEvent) => void;
export type StopFn = () => void;

export interface OutgoingMessage {
  content: string;
  images: string[];
  files: Attachment[];
  pinned: ModelRef | null;
}

export interface Api {
  meta(): Promise<Meta>;
  connections(): Promise<Connection[]>;
  addProvider(cfg: ProviderConfig): Promise<null>;
  removeProvider(id: string): Promise<null>;
  rescan(): Promise<number>;
  settings(): Promise<Settings>;
  updateSettings(settings: Settings): Promise<null>;
  agents(): Promise<Agent[]>;
  saveAgent(agent: Agent): Promise<Agent>;
  deleteAgent(id: string): Promise<null>;
  chats(): Promise<ChatSummary[]>;
  newChat(agentId: string | null): Promise<string>;
  renameChat(chatId: string, title: string): Promise<null>;
  deleteChat(chatId: string): Promise<null>;
  messages(chatId: string): Promise<StoredMessage[]>;
  previewRoute(text: string): Promise<RouteDecision>;
  send(chatId: string, message: OutgoingMessage, onEvent: EventHandler): StopFn;
  rerun(chatId: string, model: ModelRef, onEvent: EventHandler): StopFn;
  approve(callId: string, decision: Decision): Promise<null>;
  setChatApproval(chatId: string, mode: ApprovalMode | null): Promise<null>;
  chunks(chatId: string): Promise<Chunk[]>;
  routines(agentId?: string): Promise<Routine[]>;
  saveRoutine(routine: Routine): Promise<Routine>;
  deleteRoutine(id: string): Promise<null>;
  runRoutine(id: string): Promise<string>;
  plugins(): Promise<PluginConfig[]>;
  savePlugin(plugin: PluginConfig): Promise<PluginConfig>;
  deletePlugin(id: string): Promise<null>;
  testPlugin(id: string): Promise<ToolSpec[]>;
  setSearchKey(provider: SearchProvider, key: string | null): Promise<null>;
  workspaceFile(agentId: string, path: string): Promise<Blob>;
  openFile?(agentId: string, path: string): Promise<null>;
  orvixAccount(): Promise<OrvixAccountView>;
  orvixLogin(): Promise<string>;
  orvixLoginCancel(): Promise<null>;
  orvixLogout(): Promise<null>;
  orvixSelectWorkspace(workspaceId: string): Promise<null>;
  orvixDeployments(): Promise<OrvixDeploymentView[]>;
  orvixLinkDeployment(deploymentId: string, apiKey: string): Promise<null>;
  orvixOpenConsole(path: string, consoleUrl: string): Promise<void>;
}
