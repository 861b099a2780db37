// The app's root page: a GraphQL console that runs queries through the
// plugin's "/query" route and shows the answer.
import React, { useState } from 'react';
import { css } from '@emotion/css';
import { AppRootProps, GrafanaTheme2 } from '@grafana/data';
import { PluginPage } from '@grafana/runtime';
import { Alert, Button, Field, TextArea, useStyles2 } from '@grafana/ui';

import { ApiError, QueryAnswer, runQuery } from '../api';
import { clearHistory, HistoryEntry, loadHistory, rememberQuery } from './history';
import { parseVariables } from './variables';

const FIRST_QUERY = '{ __typename }';

// A successful JSON answer pretty-printed; anything else exactly as sent.
export function shownBody(answer: QueryAnswer): string {
  if (answer.status >= 200 && answer.status < 300) {
    try {
      return JSON.stringify(JSON.parse(answer.body), null, 2);
    } catch {
      // Not JSON: as sent.
    }
  }
  return answer.body;
}

export function ConsolePage(_: AppRootProps) {
  const styles = useStyles2(getStyles);
  const [history, setHistory] = useState<HistoryEntry[]>(() => loadHistory());
  const [query, setQuery] = useState(() => history[0]?.query ?? FIRST_QUERY);
  const [variablesText, setVariablesText] = useState(() => history[0]?.variables ?? '');
  const [running, setRunning] = useState(false);
  const [answer, setAnswer] = useState<QueryAnswer | null>(null);
  const [failure, setFailure] = useState<string | null>(null);

  const variables = parseVariables(variablesText);
  const variablesError = 'error' in variables ? variables.error : undefined;

  const onRun = async () => {
    if ('error' in variables) {
      return;
    }
    setRunning(true);
    setFailure(null);
    setHistory(rememberQuery(history, { query, variables: variablesText }));
    try {
      setAnswer(await runQuery(query, variables.variables));
    } catch (e) {
      setAnswer(null);
      setFailure(e instanceof ApiError ? e.message : String(e));
    }
    setRunning(false);
  };

  const use = (entry: HistoryEntry) => {
    setQuery(entry.query);
    setVariablesText(entry.variables);
  };

  return (
    <PluginPage>
      <div className={styles.page}>
        <Field label="Query" description="GraphQL, sent to the Vantrel service through the plugin">
          <TextArea
            id="vantrel-query"
            className={styles.code}
            rows={10}
            value={query}
            onChange={(e) => setQuery(e.currentTarget.value)}
          />
        </Field>
        <Field
          label="Variables"
          description="Optional: a JSON object"
          invalid={Boolean(variablesError)}
          error={variablesError}
        >
          <TextArea
            id="vantrel-variables"
            className={styles.code}
            rows={4}
            value={variablesText}
            placeholder='{"id": "42"}'
            onChange={(e) => setVariablesText(e.currentTarget.value)}
          />
        </Field>
        <Button onClick={onRun} disabled={running || query.trim() === '' || Boolean(variablesError)}>
          Run
        </Button>

        {failure && (
          <Alert severity="error" title="The query did not run">
            {failure}
          </Alert>
        )}
        {answer && (
          <section aria-label="Answer" className={styles.answer}>
            <div className={styles.meta}>
              <span>Status {answer.status}</span>
              <span>{answer.ms} ms</span>
            </div>
            <pre className={styles.body}>{shownBody(answer)}</pre>
          </section>
        )}

        {history.length > 0 && (
          <section aria-label="Recent queries" className={styles.history}>
            <h4>Recent queries (kept in this browser only)</h4>
            <ul>
              {history.map((h, i) => (
                <li key={i}>
                  <Button size="sm" variant="secondary" fill="text" onClick={() => use(h)} title={h.query}>
                    {summary(h)}
                  </Button>
                </li>
              ))}
            </ul>
            <Button
              size="sm"
              variant="secondary"
              onClick={() => {
                clearHistory();
                setHistory([]);
              }}
            >
              Clear history
            </Button>
          </section>
        )}
      </div>
    </PluginPage>
  );
}

function summary(h: HistoryEntry): string {
  const oneLine = h.query.replace(/\s+/g, ' ').trim();
  const text = oneLine.length > 80 ? oneLine.slice(0, 79) + '…' : oneLine;
  return h.variables.trim() ? `${text} (with variables)` : text;
}

const getStyles = (theme: GrafanaTheme2) => ({
  page: css({ maxWidth: theme.spacing(140) }),
  code: css({ fontFamily: theme.typography.fontFamilyMonospace }),
  answer: css({ marginTop: theme.spacing(2) }),
  meta: css({ display: 'flex', gap: theme.spacing(2), color: theme.colors.text.secondary, marginBottom: theme.spacing(1) }),
  body: css({
    fontFamily: theme.typography.fontFamilyMonospace,
    background: theme.colors.background.secondary,
    padding: theme.spacing(1),
    maxHeight: '60vh',
    overflow: 'auto',
    whiteSpace: 'pre-wrap',
    wordBreak: 'break-word',
  }),
  history: css({ marginTop: theme.spacing(3), ul: { listStyle: 'none', margin: theme.spacing(0, 0, 1) } }),
});
