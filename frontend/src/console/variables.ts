// The console's variables: JSON text checked before a query is sent.

export type Variables = { variables?: Record<string, unknown> } | { error: string };

// Empty text means no variables; otherwise a JSON object is required, as
// GraphQL takes variables by name.
export function parseVariables(text: string): Variables {
  if (text.trim() === '') {
    return {};
  }
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (e) {
    return { error: `The variables are not valid JSON: ${e instanceof Error ? e.message : String(e)}` };
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    return { error: 'The variables must be a JSON object, for example {"id": "42"}' };
  }
  return { variables: value as Record<string, unknown> };
}
