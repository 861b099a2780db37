// The answer of the connection test, in plain words.
import React from 'react';
import { Alert } from '@grafana/ui';

import { CheckAnswer, CheckRefusal } from '../api';

const STEPS: Record<CheckAnswer['step'], string> = {
  settings: 'reading the settings',
  login: 'logging in',
  graphql: 'the GraphQL query',
};

// "720 hours", "15 minutes", "42 seconds".
export function lifetime(seconds: number): string {
  const unit = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;
  if (seconds >= 7200 && seconds % 3600 === 0) {
    return unit(seconds / 3600, 'hour');
  }
  if (seconds >= 120 && seconds % 60 === 0) {
    return unit(seconds / 60, 'minute');
  }
  return unit(seconds, 'second');
}

export function CheckResult({ answer }: { answer: CheckAnswer | CheckRefusal }) {
  if ('refused' in answer) {
    return (
      <Alert severity="warning" title={answer.status === 403 ? 'Not allowed to test' : 'Test not run'}>
        {answer.message}
      </Alert>
    );
  }
  const details: string[] = [];
  if (answer.status !== undefined) {
    details.push(`Answered with HTTP status ${answer.status}.`);
  }
  if (answer.ok && answer.expiresIn !== undefined) {
    details.push(`The login token is valid for ${lifetime(answer.expiresIn)}.`);
  }
  if (answer.durationMs !== undefined) {
    details.push(`The test took ${answer.durationMs} ms.`);
  }
  return (
    <Alert
      severity={answer.ok ? 'success' : 'error'}
      title={answer.ok ? 'Connection works' : `Connection failed at ${STEPS[answer.step] ?? answer.step}`}
    >
      <p>{answer.message}</p>
      {details.length > 0 && <p>{details.join(' ')}</p>}
    </Alert>
  );
}
