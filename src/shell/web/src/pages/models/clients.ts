// Which clients the Models page holds, and how it names them.
import { belongsToModelsPage, catalogueRow, gatewayGuidedClients, normalizeClientId } from "../../clients/catalogue";

export { normalizeClientId };

export const isGatewayGuided = (id: string) => gatewayGuidedClients.includes(normalizeClientId(id));

// The store's list, normalised, without repeats, and only the clients the page
// can configure; Cursor stays for its download card.
export function pageClients(modelClients: unknown): string[] {
  const ids = Array.isArray(modelClients) ? modelClients.filter((id): id is string => typeof id === "string") : [];
  const seen = new Set<string>();
  const kept: string[] = [];
  for (const raw of ids) {
    const id = normalizeClientId(raw);
    if (seen.has(id) || !(belongsToModelsPage(id) || id === "cursor")) continue;
    seen.add(id);
    kept.push(id);
  }
  return kept;
}

export function clientLabel(id: string): string {
  return catalogueRow(id)?.label ?? id;
}
