// Interface texts. Every text is written as a pair, Simplified Chinese first and
// English second; the application's other languages translate the English text
// through their own table, and a text a table lacks falls back to English.

type Table = Record<string, string>;

const zhTW: Table = {
  Sessions: "會話", Requests: "請求", "Cache hit rate": "快取命中率", "Estimated cost": "預估費用",
  "Usage by model": "各模型用量", Model: "模型", Input: "輸入", Output: "輸出", "Cache read": "快取讀取",
  "Cache write": "快取寫入", Total: "總計", Cost: "費用", "Estimated Pricing (USD / 1M tokens)": "預估價格（美元 / 百萬 tokens）",
  Session: "會話", Source: "來源", Tokens: "Tokens", Updated: "更新時間", Actions: "操作", Open: "開啟", Delete: "刪除",
  Back: "返回", "Open folder": "開啟資料夾", Search: "在會話中搜尋", Read: "閱讀", Compare: "比較", Raw: "原始日誌",
  Prompt: "提示", Answer: "回答", "Load earlier": "載入更早的請求", "Load later": "載入更新的請求",
  "No sessions yet": "尚無會話", "Could not load session": "無法載入會話", "Could not delete session": "無法刪除會話",
  "Delete this session?": "刪除此會話？", "Also delete its usage and cost statistics": "同時刪除其用量與費用統計",
  Cancel: "取消", Live: "即時", Reconnecting: "重新連線中", Storage: "儲存空間", Auxiliary: "輔助請求",
  "Sub-agent": "子代理", Close: "關閉", "Select a request": "選擇一個請求", "Earlier request": "較早的請求",
  "Gateway running": "閘道運行中", "Gateway stopped": "閘道已停止", Theme: "主題", Day: "日間", Night: "夜間", System: "跟隨系統",
  Pricing: "價格",
};

const ja: Table = {
  Sessions: "セッション", Requests: "リクエスト", "Cache hit rate": "キャッシュヒット率", "Estimated cost": "推定コスト",
  "Usage by model": "モデル別使用量", Model: "モデル", Input: "入力", Output: "出力", "Cache read": "キャッシュ読み取り",
  "Cache write": "キャッシュ書き込み", Total: "合計", Cost: "コスト", "Estimated Pricing (USD / 1M tokens)": "推定価格（USD / 100万トークン）",
  Session: "セッション", Source: "ソース", Tokens: "トークン", Updated: "更新日時", Actions: "操作", Open: "開く", Delete: "削除",
  Back: "戻る", "Open folder": "フォルダーを開く", Search: "セッション内を検索", Read: "閲覧", Compare: "比較", Raw: "生ログ",
  Prompt: "プロンプト", Answer: "回答", "Load earlier": "以前のリクエストを読み込む", "Load later": "以降のリクエストを読み込む",
  "No sessions yet": "セッションはまだありません", "Could not load session": "セッションを読み込めませんでした",
  "Could not delete session": "セッションを削除できませんでした", "Delete this session?": "このセッションを削除しますか？",
  "Also delete its usage and cost statistics": "使用量とコストの統計も削除する", Cancel: "キャンセル", Live: "ライブ",
  Reconnecting: "再接続中", Storage: "ストレージ", Auxiliary: "補助", "Sub-agent": "サブエージェント", Close: "閉じる",
  "Select a request": "リクエストを選択", "Earlier request": "以前のリクエスト", "Gateway running": "ゲートウェイ稼働中",
  "Gateway stopped": "ゲートウェイ停止中", Theme: "テーマ", Day: "ライト", Night: "ダーク", System: "システム", Pricing: "価格",
};

const ko: Table = {
  Sessions: "세션", Requests: "요청", "Cache hit rate": "캐시 적중률", "Estimated cost": "예상 비용",
  "Usage by model": "모델별 사용량", Model: "모델", Input: "입력", Output: "출력", "Cache read": "캐시 읽기",
  "Cache write": "캐시 쓰기", Total: "합계", Cost: "비용", "Estimated Pricing (USD / 1M tokens)": "예상 가격 (USD / 100만 토큰)",
  Session: "세션", Source: "소스", Tokens: "토큰", Updated: "업데이트", Actions: "작업", Open: "열기", Delete: "삭제",
  Back: "뒤로", "Open folder": "폴더 열기", Search: "세션에서 검색", Read: "읽기", Compare: "비교", Raw: "원본 로그",
  Prompt: "프롬프트", Answer: "응답", "Load earlier": "이전 요청 불러오기", "Load later": "이후 요청 불러오기",
  "No sessions yet": "아직 세션이 없습니다", "Could not load session": "세션을 불러올 수 없습니다",
  "Could not delete session": "세션을 삭제할 수 없습니다", "Delete this session?": "이 세션을 삭제할까요?",
  "Also delete its usage and cost statistics": "사용량 및 비용 통계도 삭제", Cancel: "취소", Live: "실시간",
  Reconnecting: "다시 연결 중", Storage: "저장 공간", Auxiliary: "보조", "Sub-agent": "하위 에이전트", Close: "닫기",
  "Select a request": "요청을 선택하세요", "Earlier request": "이전 요청", "Gateway running": "게이트웨이 실행 중",
  "Gateway stopped": "게이트웨이 중지됨", Theme: "테마", Day: "라이트", Night: "다크", System: "시스템", Pricing: "가격",
};

const fr: Table = {
  Sessions: "Sessions", Requests: "Requêtes", "Cache hit rate": "Taux de cache", "Estimated cost": "Coût estimé",
  "Usage by model": "Utilisation par modèle", Model: "Modèle", Input: "Entrée", Output: "Sortie", "Cache read": "Lecture cache",
  "Cache write": "Écriture cache", Total: "Total", Cost: "Coût", "Estimated Pricing (USD / 1M tokens)": "Tarifs estimés (USD / 1M jetons)",
  Session: "Session", Source: "Source", Tokens: "Jetons", Updated: "Mis à jour", Actions: "Actions", Open: "Ouvrir", Delete: "Supprimer",
  Back: "Retour", "Open folder": "Ouvrir le dossier", Search: "Rechercher dans la session", Read: "Lecture", Compare: "Comparer",
  Raw: "Journal brut", Prompt: "Invite", Answer: "Réponse", "Load earlier": "Charger les précédentes", "Load later": "Charger les suivantes",
  "No sessions yet": "Aucune session", "Could not load session": "Impossible de charger la session",
  "Could not delete session": "Impossible de supprimer la session", "Delete this session?": "Supprimer cette session ?",
  "Also delete its usage and cost statistics": "Supprimer aussi ses statistiques d’utilisation et de coût", Cancel: "Annuler",
  Live: "En direct", Reconnecting: "Reconnexion", Storage: "Stockage", Auxiliary: "Auxiliaire", "Sub-agent": "Sous-agent",
  Close: "Fermer", "Select a request": "Choisissez une requête", "Earlier request": "Requête précédente",
  "Gateway running": "Passerelle active", "Gateway stopped": "Passerelle arrêtée", Theme: "Thème", Day: "Jour", Night: "Nuit",
  System: "Système", Pricing: "Tarifs",
};

const de: Table = {
  Sessions: "Sitzungen", Requests: "Anfragen", "Cache hit rate": "Cache-Trefferquote", "Estimated cost": "Geschätzte Kosten",
  "Usage by model": "Nutzung nach Modell", Model: "Modell", Input: "Eingabe", Output: "Ausgabe", "Cache read": "Cache gelesen",
  "Cache write": "Cache geschrieben", Total: "Gesamt", Cost: "Kosten", "Estimated Pricing (USD / 1M tokens)": "Geschätzte Preise (USD / 1 Mio. Tokens)",
  Session: "Sitzung", Source: "Quelle", Tokens: "Tokens", Updated: "Aktualisiert", Actions: "Aktionen", Open: "Öffnen", Delete: "Löschen",
  Back: "Zurück", "Open folder": "Ordner öffnen", Search: "In der Sitzung suchen", Read: "Lesen", Compare: "Vergleichen",
  Raw: "Rohprotokoll", Prompt: "Eingabeaufforderung", Answer: "Antwort", "Load earlier": "Frühere laden", "Load later": "Spätere laden",
  "No sessions yet": "Noch keine Sitzungen", "Could not load session": "Sitzung konnte nicht geladen werden",
  "Could not delete session": "Sitzung konnte nicht gelöscht werden", "Delete this session?": "Diese Sitzung löschen?",
  "Also delete its usage and cost statistics": "Auch Nutzungs- und Kostenstatistik löschen", Cancel: "Abbrechen", Live: "Live",
  Reconnecting: "Verbindet neu", Storage: "Speicher", Auxiliary: "Hilfsanfrage", "Sub-agent": "Unteragent", Close: "Schließen",
  "Select a request": "Anfrage auswählen", "Earlier request": "Frühere Anfrage", "Gateway running": "Gateway läuft",
  "Gateway stopped": "Gateway gestoppt", Theme: "Design", Day: "Hell", Night: "Dunkel", System: "System", Pricing: "Preise",
};

const es: Table = {
  Sessions: "Sesiones", Requests: "Solicitudes", "Cache hit rate": "Tasa de aciertos de caché", "Estimated cost": "Coste estimado",
  "Usage by model": "Uso por modelo", Model: "Modelo", Input: "Entrada", Output: "Salida", "Cache read": "Lectura de caché",
  "Cache write": "Escritura de caché", Total: "Total", Cost: "Coste", "Estimated Pricing (USD / 1M tokens)": "Precios estimados (USD / 1M tokens)",
  Session: "Sesión", Source: "Origen", Tokens: "Tokens", Updated: "Actualizado", Actions: "Acciones", Open: "Abrir", Delete: "Eliminar",
  Back: "Volver", "Open folder": "Abrir carpeta", Search: "Buscar en la sesión", Read: "Leer", Compare: "Comparar",
  Raw: "Registro sin procesar", Prompt: "Instrucción", Answer: "Respuesta", "Load earlier": "Cargar anteriores",
  "Load later": "Cargar posteriores", "No sessions yet": "Aún no hay sesiones", "Could not load session": "No se pudo cargar la sesión",
  "Could not delete session": "No se pudo eliminar la sesión", "Delete this session?": "¿Eliminar esta sesión?",
  "Also delete its usage and cost statistics": "Eliminar también sus estadísticas de uso y coste", Cancel: "Cancelar",
  Live: "En directo", Reconnecting: "Reconectando", Storage: "Almacenamiento", Auxiliary: "Auxiliar", "Sub-agent": "Subagente",
  Close: "Cerrar", "Select a request": "Elija una solicitud", "Earlier request": "Solicitud anterior",
  "Gateway running": "Pasarela activa", "Gateway stopped": "Pasarela detenida", Theme: "Tema", Day: "Día", Night: "Noche",
  System: "Sistema", Pricing: "Precios",
};

const ptBR: Table = {
  Sessions: "Sessões", Requests: "Requisições", "Cache hit rate": "Taxa de acerto do cache", "Estimated cost": "Custo estimado",
  "Usage by model": "Uso por modelo", Model: "Modelo", Input: "Entrada", Output: "Saída", "Cache read": "Leitura de cache",
  "Cache write": "Gravação de cache", Total: "Total", Cost: "Custo", "Estimated Pricing (USD / 1M tokens)": "Preços estimados (USD / 1M tokens)",
  Session: "Sessão", Source: "Origem", Tokens: "Tokens", Updated: "Atualizado", Actions: "Ações", Open: "Abrir", Delete: "Excluir",
  Back: "Voltar", "Open folder": "Abrir pasta", Search: "Pesquisar na sessão", Read: "Ler", Compare: "Comparar", Raw: "Log bruto",
  Prompt: "Prompt", Answer: "Resposta", "Load earlier": "Carregar anteriores", "Load later": "Carregar posteriores",
  "No sessions yet": "Ainda não há sessões", "Could not load session": "Não foi possível carregar a sessão",
  "Could not delete session": "Não foi possível excluir a sessão", "Delete this session?": "Excluir esta sessão?",
  "Also delete its usage and cost statistics": "Excluir também as estatísticas de uso e custo", Cancel: "Cancelar",
  Live: "Ao vivo", Reconnecting: "Reconectando", Storage: "Armazenamento", Auxiliary: "Auxiliar", "Sub-agent": "Subagente",
  Close: "Fechar", "Select a request": "Escolha uma requisição", "Earlier request": "Requisição anterior",
  "Gateway running": "Gateway em execução", "Gateway stopped": "Gateway parado", Theme: "Tema", Day: "Dia", Night: "Noite",
  System: "Sistema", Pricing: "Preços",
};

const tables: Record<string, Table> = { "zh-TW": zhTW, ja, ko, fr, de, es, "pt-BR": ptBR };

let language = "zh-CN";

// "zh", "zh-CN", "zh-Hans…" read Chinese; "en…" English; a listed language its table.
export function setLanguage(tag: string): void {
  language = typeof tag === "string" && tag ? tag : "zh-CN";
}

export function currentLanguage(): string {
  return language;
}

function kind(): "zh" | "en" | Table {
  const tag = language;
  if (tag === "zh-TW" || tag === "zh-HK" || tag.startsWith("zh-Hant")) return zhTW;
  if (tag.startsWith("zh")) return "zh";
  const exact = tables[tag];
  if (exact) return exact;
  const base = tag.split("-")[0];
  for (const [name, table] of Object.entries(tables)) if (name.split("-")[0] === base) return table;
  return "en";
}

export function t(chinese: string, english: string): string {
  const chosen = kind();
  if (chosen === "zh") return chinese;
  if (chosen === "en") return english;
  return chosen[english] ?? english;
}

export function htmlLanguage(): string {
  const chosen = kind();
  if (chosen === "zh") return "zh-CN";
  if (chosen === "en") return "en";
  return language;
}
